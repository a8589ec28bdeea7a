#include "traffic/AnswerRules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "platform/Cp932.h"
#include "platform/IniFile.h"
#include "platform/TextFill.h"

namespace kavrel {

// A compiled expression, freed with its last rule; `jit`: the JIT compiled it too, and its
// matches run there.
class CompiledPattern {
  public:
    CompiledPattern(pcre2_code* code, bool jit) : code_(code), jit_(jit) {
        if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups_) != 0) groups_ = 0;
    }
    ~CompiledPattern() { pcre2_code_free(code_); }
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;
    const pcre2_code* Code() const { return code_; }
    bool Jit() const { return jit_; }
    std::uint32_t Groups() const { return groups_; }

  private:
    pcre2_code* code_;
    bool jit_;
    std::uint32_t groups_ = 0;
};

namespace {

constexpr int kCounterPiece = 10;

// The bound of one match, about a millisecond of a current x86-64 core for the costliest
// backtracking measured ((a+)+$, (a|aa)+$, ^(\d+)*$ against a long run that fails at its
// end: 0.4 to 1 ms), while the expressions a protocol's messages need stay far below it
// (an unanchored search over 64 KiB takes some microseconds). The JIT counts its steps
// otherwise than the interpreter, hence its own limit. The depth limit and the JIT's stack
// bound the memory of deep backtracking (a few MiB at most).
constexpr std::uint32_t kInterpreterMatchLimit = 50'000;
constexpr std::uint32_t kJitMatchLimit = 300'000;
constexpr std::uint32_t kDepthLimit = 20'000;
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMost = 1024 * 1024;
// Captures read back: $0 … $9.
constexpr std::uint32_t kCapturePairs = 10;

// "[RULEn] KEY: why" in code page 932, `why` given in UTF-8.
std::string RuleError(int number, std::string_view key, const std::string& why) {
    std::string text = "[RULE" + std::to_string(number) + "] ";
    text.append(key);
    text.append(": ");
    text.append(Utf8ToCp932(why));
    return text;
}

std::optional<int> WholeNumber(std::string_view text, int low, int high) {
    int value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() ||
        value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// ANSWER's pieces; each literal run read as the log's notation.
bool ReadAnswer(const std::string& cp932, std::vector<AnswerPiece>& pieces, std::string* why) {
    std::string literal;
    auto flush = [&]() {
        if (literal.empty()) return true;
        const NotationBytes bytes = ReadNotation(Cp932ToUtf8(literal), NotationMode::Text);
        if (!bytes.Ok()) {
            *why = NotationErrorText(bytes.error);
            return false;
        }
        pieces.push_back(AnswerPiece{bytes.bytes, -1});
        literal.clear();
        return true;
    };
    for (std::size_t i = 0; i < cp932.size(); ++i) {
        const char c = cp932[i];
        if (IsLeadByte(static_cast<unsigned char>(c)) && i + 1 < cp932.size()) {
            literal.append(cp932, i, 2);
            ++i;
            continue;
        }
        if (c != '$') {
            literal.push_back(c);
            continue;
        }
        const char next = i + 1 < cp932.size() ? cp932[i + 1] : '\0';
        if (next == '$') {
            literal.push_back('$');
        } else if (next >= '0' && next <= '9') {
            if (!flush()) return false;
            pieces.push_back(AnswerPiece{{}, next - '0'});
        } else if (next == '#') {
            if (!flush()) return false;
            pieces.push_back(AnswerPiece{{}, kCounterPiece});
        } else {
            *why = std::to_string(i + 1) + "バイト目: $の後は0～9、#、$のいずれかです。";
            return false;
        }
        ++i;
    }
    return flush();
}

// One [RULEn] section's keys, upper-cased names to values.
using Keys = std::map<std::string, std::string>;

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool ReadRule(int number, const Keys& keys, AnswerRule& rule, std::string* error) {
    auto value = [&](const char* key) {
        const auto found = keys.find(key);
        return found == keys.end() ? std::string() : found->second;
    };
    auto fail = [&](std::string_view key, const std::string& why) {
        *error = RuleError(number, key, why);
        return false;
    };
    rule.number = number;
    const auto channel = WholeNumber(value("CHANNEL"), 1, 2);
    if (!channel) return fail("CHANNEL", "1か2です。");
    rule.channel = *channel;
    rule.matchText = value("MATCH");
    rule.regexText = value("REGEX");
    if (rule.matchText.empty() == rule.regexText.empty()) {
        return fail("MATCH", "MATCHかREGEXのどちらか1つが必要です。");
    }
    if (!rule.matchText.empty()) {
        const NotationBytes match = ReadNotation(Cp932ToUtf8(rule.matchText), NotationMode::Text);
        if (!match.Ok()) return fail("MATCH", NotationErrorText(match.error));
        rule.match = match.bytes;
    } else {
        int code = 0;
        PCRE2_SIZE offset = 0;
        // CR, LF and CR LF end a line, so that `$` matches before the CR LF that ends a
        // message as a reader of the line expects (LF alone would leave the CR before it).
        pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
        if (context == nullptr) return fail("REGEX", "メモリが足りません。");
        pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
        pcre2_code* compiled =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.regexText.data()),
                          rule.regexText.size(), PCRE2_NEVER_UTF, &code, &offset, context);
        pcre2_compile_context_free(context);
        if (compiled == nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(code, message, sizeof message);
            return fail("REGEX", std::to_string(offset) +
                                     "バイト目の後: " + reinterpret_cast<const char*>(message));
        }
        // Without the JIT (a system that refuses executable memory) the interpreter matches,
        // under its own bound.
        const bool jit = pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE) == 0;
        rule.pattern = std::make_shared<const CompiledPattern>(compiled, jit);
    }
    rule.answerText = value("ANSWER");
    std::string why;
    if (!ReadAnswer(rule.answerText, rule.answer, &why)) return fail("ANSWER", why);
    if (rule.answer.empty()) return fail("ANSWER", "応答が空です。");
    if (keys.count("ENDING") != 0) {
        const auto ending = EndingNamed(value("ENDING"));
        if (!ending) return fail("ENDING", "NONE、CR、LF、CRLF、ETXのいずれかです。");
        rule.form.ending = *ending;
    }
    if (keys.count("CHECK") != 0) {
        const auto check = CheckNamed(value("CHECK"));
        if (!check) return fail("CHECK", "チェックの名前が違います。");
        rule.form.check = *check;
    }
    if (keys.count("DELAY") != 0) {
        const auto delay = WholeNumber(value("DELAY"), 0, 600000);
        if (!delay) return fail("DELAY", "0～600000（ミリ秒）の数ではありません。");
        rule.delayMs = *delay;
    }
    const std::string mode = Upper(value("MODE"));
    if (mode == "ANSWER") {
        rule.mode = AnswerRule::Mode::Answer;
    } else if (!mode.empty() && mode != "RELAY") {
        return fail("MODE", "RELAYかANSWERです。");
    }
    const std::string when = Upper(value("WHEN"));
    if (when == "ABSENT") {
        rule.when = AnswerRule::When::Absent;
    } else if (!when.empty() && when != "ALWAYS") {
        return fail("WHEN", "ALWAYSかABSENTです。");
    }
    rule.frameText = value("FRAME");
    const auto framing = ReadFraming(rule.frameText, &why);
    if (!framing) return fail("FRAME", why);
    rule.framing = *framing;
    const std::string on = value("ON");
    if (!on.empty() && on != "0" && on != "1") return fail("ON", "0か1です。");
    rule.on = on == "1";
    return true;
}

}  // namespace

std::string RulesPathFor(const std::string& settingsPath) {
    std::filesystem::path path(settingsPath);
    path.replace_extension(".rules");
    return path.string();
}

namespace {

constexpr std::string_view kRuleKeys[] = {"CHANNEL", "MATCH", "REGEX", "ANSWER", "ENDING", "CHECK",
                                          "DELAY",   "MODE",  "WHEN",  "FRAME",  "ON"};

bool IsRuleKey(std::string_view upper) {
    return std::find(std::begin(kRuleKeys), std::end(kRuleKeys), upper) != std::end(kRuleKeys);
}

// N of a section [RULEN] read as a rule (1 … 9999).
std::optional<int> RuleSectionNumber(const std::string& section) {
    const std::string name = Upper(section);
    if (name.size() <= 4 || name.compare(0, 4, "RULE") != 0) return std::nullopt;
    return WholeNumber(std::string_view(name).substr(4), 1, 9999);
}

// [RULEN] with digits that make no rule's number: [RULE0], [RULE10000].
bool LooksNumbered(const std::string& section) {
    const std::string name = Upper(section);
    return name.size() > 4 && name.compare(0, 4, "RULE") == 0 &&
           std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

RulesFile ReadRulesFile(const std::string& path) {
    RulesFile file;
    int error = 0;
    std::vector<IniEntry> unread;
    const auto entries = ReadPrivateProfileEntries(path, error, &unread);
    if (!entries) {
        if (error != ENOENT) file.error = Utf8ToCp932("読めません: " + std::to_string(error));
        return file;
    }
    auto warn = [&](RulesWarning::Kind kind, const IniEntry& entry, const std::string& text) {
        file.warnings.push_back(RulesWarning{kind, entry.line, entry.section, text});
    };
    // Sections by their number; a section given twice adds its keys as the reader would.
    std::map<int, Keys> sections;
    std::set<int> mistyped;  // rules with a key no rule has
    int number = 0;          // of the section the lines are in; 0 in one that is not read
    bool sectionSeen = false;
    for (const IniEntry& entry : *entries) {
        if (entry.key.empty()) {
            sectionSeen = true;
            const auto read = RuleSectionNumber(entry.section);
            number = read.value_or(0);
            if (read) {
                sections[number];
            } else if (LooksNumbered(entry.section)) {
                warn(RulesWarning::Kind::RuleNumber, entry, {});
            } else {
                warn(RulesWarning::Kind::UnknownSection, entry, {});
            }
            continue;
        }
        if (!sectionSeen) {
            warn(RulesWarning::Kind::KeyOutside, entry, entry.key);
            continue;
        }
        // The keys of a section not read are not named one by one: the section is.
        if (number == 0) continue;
        const std::string key = Upper(entry.key);
        if (!IsRuleKey(key)) {
            warn(RulesWarning::Kind::UnknownKey, entry, entry.key);
            mistyped.insert(number);
            continue;
        }
        sections[number].emplace(key, entry.value);
    }
    // A line with no '=' in a rule may be one of its keys mistyped (`MODE ANSWER`): that rule
    // stays off too. In a section not read, the section is named instead.
    for (const IniEntry& line : unread) {
        if (line.section.empty()) {
            warn(RulesWarning::Kind::LineNotRead, line, line.value);
        } else if (const auto rule = RuleSectionNumber(line.section)) {
            warn(RulesWarning::Kind::LineInRule, line, line.value);
            mistyped.insert(*rule);
        }
    }
    std::stable_sort(file.warnings.begin(), file.warnings.end(),
                     [](const RulesWarning& a, const RulesWarning& b) { return a.line < b.line; });
    std::vector<AnswerRule> rules;
    for (const auto& [number, keys] : sections) {
        AnswerRule rule;
        if (!ReadRule(number, keys, rule, &file.error)) return file;
        for (const AnswerRule& earlier : rules) {
            if (earlier.channel == rule.channel && !(earlier.framing == rule.framing)) {
                file.error = RuleError(number, "FRAME",
                                       "同じチャネルの[RULE" + std::to_string(earlier.number) +
                                           "]と区切り方が違います。");
                return file;
            }
        }
        if (mistyped.count(number) != 0) rule.on = false;
        rules.push_back(std::move(rule));
    }
    file.rules = std::move(rules);
    return file;
}

RulesFile LoadRulesFile(const std::string& path, LogSink& log) {
    RulesFile file = ReadRulesFile(path);
    if (!file.Ok()) {
        log.AddLogLine("*ER* " + std::filesystem::path(path).filename().string() + " " +
                       file.error);
        file.rules.clear();
    }
    return file;
}

std::string RulesWarningText(const RulesWarning& warning, const RulesWarningTexts& texts) {
    const std::string section = Cp932ToShownText(warning.section);
    const std::string text = Cp932ToShownText(warning.text);
    switch (warning.kind) {
        case RulesWarning::Kind::UnknownSection:
            return Fill(texts.unknownSection, {section});
        case RulesWarning::Kind::RuleNumber:
            return Fill(texts.ruleNumber, {section});
        case RulesWarning::Kind::KeyOutside:
            return Fill(texts.keyOutside, {text});
        case RulesWarning::Kind::UnknownKey:
            return Fill(texts.unknownKey, {text, section});
        case RulesWarning::Kind::LineNotRead:
            return Fill(texts.lineNotRead, {text});
        case RulesWarning::Kind::LineInRule:
            return Fill(texts.lineInRule, {section, text});
    }
    return text;
}

// The match context carries the bound, and the JIT's stack for the matches the JIT runs;
// the match data keeps the interpreter's backtracking memory from one match to the next.
struct MatchScratch::Parts {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;
    pcre2_match_data* data = nullptr;
};

MatchScratch::MatchScratch() : parts_(std::make_unique<Parts>()) {
    Parts& parts = *parts_;
    parts.context = pcre2_match_context_create(nullptr);
    parts.data = pcre2_match_data_create(kCapturePairs, nullptr);
    if (parts.context == nullptr) return;
    pcre2_set_depth_limit(parts.context, kDepthLimit);
    parts.stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMost, nullptr);
    // Without a stack of its own the JIT takes 32 KiB of the thread's: bounded too.
    if (parts.stack != nullptr) pcre2_jit_stack_assign(parts.context, nullptr, parts.stack);
}

MatchScratch::~MatchScratch() {
    pcre2_match_data_free(parts_->data);
    pcre2_jit_stack_free(parts_->stack);
    pcre2_match_context_free(parts_->context);
}

std::optional<RuleHit> MatchRule(const AnswerRule& rule, std::size_t index,
                                 const unsigned char* message, std::size_t length,
                                 MatchScratch& scratch, MatchEnd* end) {
    MatchEnd ended = MatchEnd::Miss;
    if (end == nullptr) end = &ended;
    *end = MatchEnd::Miss;
    RuleHit hit;
    hit.rule = index;
    if (rule.pattern == nullptr) {
        const unsigned char* last = message + length;
        const unsigned char* at = std::search(message, last, rule.match.begin(), rule.match.end());
        if (at == last && !rule.match.empty()) return std::nullopt;
        hit.captures.emplace_back(at, at + rule.match.size());
        *end = MatchEnd::Hit;
        return hit;
    }
    MatchScratch::Parts& parts = scratch.Use();
    // Unbounded matching is never an option: without its means, nothing matches.
    if (parts.context == nullptr || parts.data == nullptr) {
        *end = MatchEnd::Bounded;
        return std::nullopt;
    }
    pcre2_set_match_limit(parts.context,
                          rule.pattern->Jit() ? kJitMatchLimit : kInterpreterMatchLimit);
    const int found =
        pcre2_match(rule.pattern->Code(), message, length, 0, 0, parts.data, parts.context);
    if (found < 0) {
        // Any failure but no match is a limit reached (steps, depth, the JIT's stack, memory).
        if (found != PCRE2_ERROR_NOMATCH) *end = MatchEnd::Bounded;
        return std::nullopt;
    }
    // 0 is a match with more groups than are read back. The pairs past the expression's
    // groups keep what an earlier match left.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(parts.data);
    const std::uint32_t pairs = std::min(kCapturePairs, rule.pattern->Groups() + 1);
    for (std::uint32_t i = 0; i < pairs; ++i) {
        const PCRE2_SIZE start = ovector[2 * i], stop = ovector[2 * i + 1];
        if (start == PCRE2_UNSET || stop < start) {
            hit.captures.emplace_back();
        } else {
            hit.captures.emplace_back(message + start, message + stop);
        }
    }
    *end = MatchEnd::Hit;
    return hit;
}

std::optional<RuleHit> FindRule(const std::vector<AnswerRule>& rules, int channel,
                                bool otherPresent, const unsigned char* message, std::size_t length,
                                MatchScratch& scratch, const MatchEnded& ended) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const AnswerRule& rule = rules[i];
        if (!rule.on || rule.channel != channel) continue;
        if (rule.when == AnswerRule::When::Absent && otherPresent) continue;
        MatchEnd end = MatchEnd::Miss;
        auto hit = MatchRule(rule, i, message, length, scratch, &end);
        if (ended) ended(i, end);
        if (hit) return hit;
    }
    return std::nullopt;
}

NotationBytes ComposeAnswer(const AnswerRule& rule, const RuleHit& hit, std::uint64_t counter) {
    std::vector<unsigned char> bytes;
    for (const AnswerPiece& piece : rule.answer) {
        if (piece.capture < 0) {
            bytes.insert(bytes.end(), piece.bytes.begin(), piece.bytes.end());
        } else if (piece.capture == kCounterPiece) {
            const std::string digits = std::to_string(counter);
            bytes.insert(bytes.end(), digits.begin(), digits.end());
        } else if (static_cast<std::size_t>(piece.capture) < hit.captures.size()) {
            const auto& capture = hit.captures[static_cast<std::size_t>(piece.capture)];
            bytes.insert(bytes.end(), capture.begin(), capture.end());
        }
    }
    return FinishTyped(std::move(bytes), rule.form, kLargestAnswer);
}

Framing ChannelFraming(const std::vector<AnswerRule>& rules, int channel) {
    for (const AnswerRule& rule : rules) {
        if (rule.channel == channel) return rule.framing;
    }
    return Framing{};
}

}  // namespace kavrel
