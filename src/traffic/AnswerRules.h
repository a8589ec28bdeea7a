#pragma once
// Automatic answers (自動応答): rules that answer a message a connection sent, read from
// Kavrel<suffix>.rules beside the settings file, one section per rule ([RULE1], [RULE2] …,
// in number order), in the settings file's own format:
//
//   CHANNEL=1|2        where the message arrives (the answer goes back to its sender)
//   MATCH=...          the bytes, in the log's notation, anywhere in the message; or
//   REGEX=...          a PCRE2 expression over the message's bytes (no UTF mode: a byte is a
//                      character), unanchored; groups are the captures $1 … $9. CR, LF and
//                      CR LF are line ends, so `$` matches before a message's final CR LF
//                      and `.` takes neither CR nor LF without (?s)
//   ANSWER=...         the log's notation, with $1 … $9 (captures), $0 (the whole match),
//                      $# (the rule's counter, from 1, in decimal) and $$ (a dollar sign)
//   ENDING=, CHECK=    as typed bytes have them (CHECK=CRC16MODBUS, ENDING=CRLF …)
//   DELAY=ms           before the answer goes out (0 to 600000)
//   MODE=RELAY|ANSWER  the message is relayed too, or not (Kavrel stands in for the peer)
//   WHEN=ALWAYS|ABSENT only while the other channel has no connection
//   FRAME=             how messages end (see MessageFraming.h); one framing per channel
//   ON=1               the rule is on
//
// The file is read whole or not at all: a rule that cannot be read keeps every rule off,
// and the reason names it. What the file holds that is not read is a warning with its line
// number (a section that is no rule, a key no rule has, a line with no '='), as the
// settings file's are; a rule with a key it does not have stays off, since it would not do
// what its lines say (`MODEE=ANSWER` would relay what was meant to be held back).
//
// Every match of an expression is bounded, so that no message costs the loop more than
// about a millisecond however the expression backtracks: PCRE2's match limit, with its
// depth limit or, compiled by the JIT, the JIT's stack. A match that reaches the bound is
// no match.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/LogSink.h"
#include "traffic/MessageFraming.h"
#include "traffic/TypedBytes.h"

namespace kavrel {

class CompiledPattern;

struct AnswerPiece {
    std::vector<unsigned char> bytes;  // literal bytes, when `capture` is -1
    int capture = -1;                  // 0-9: that capture; 10: the counter
};

struct AnswerRule {
    enum class Mode { Relay, Answer };
    enum class When { Always, Absent };
    int number = 0;  // N of [RULEN]
    int channel = 1;
    std::vector<unsigned char> match;                // MATCH's bytes; empty with a pattern
    std::shared_ptr<const CompiledPattern> pattern;  // REGEX
    std::vector<AnswerPiece> answer;
    TypedForm form;  // its ending and check
    int delayMs = 0;
    Mode mode = Mode::Relay;
    When when = When::Always;
    Framing framing;
    bool on = false;
    // The values as the file holds them (code page 932), for the lists that show rules.
    std::string matchText, regexText, answerText, frameText;
};

// A rule's hit on a message: the captures' bytes (0: the whole match), empty when unset.
struct RuleHit {
    std::size_t rule = 0;  // index into the rules
    std::vector<std::vector<unsigned char>> captures;
};

// A line of the rules file that is not read.
struct RulesWarning {
    enum class Kind {
        UnknownSection,  // no [RULEn]: `section`
        RuleNumber,      // [RULEn] with n outside 1 … 9999: `section`
        KeyOutside,      // a key before any section: `text`
        UnknownKey,      // a key no rule has, in `section`, which stays off: `text`
        LineNotRead,     // neither a section nor key=value, before any section: `text`
        LineInRule,      // the same in a rule, which stays off: `section`, `text`
    };
    Kind kind = Kind::UnknownSection;
    int line = 0;
    std::string section, text;  // as the file spells them (code page 932)
};

struct RulesFile {
    std::vector<AnswerRule> rules;
    // Empty when read; otherwise why not, in code page 932: "[RULE2] REGEX: ...".
    std::string error;
    std::vector<RulesWarning> warnings;  // in line order; given with an error too
    bool Ok() const { return error.empty(); }
};

// The words of the warnings, each filled in the order of its "%s" places: English here, the
// user's language or the window's from the programs.
struct RulesWarningTexts {
    const char* unknownSection = "unknown section [%s], not read";  // the section
    const char* ruleNumber = "section [%s] not read: rules are numbered 1 to 9999";
    const char* keyOutside = "key %s outside any section, not read";        // the key
    const char* unknownKey = "unknown key %s in [%s], the rule stays off";  // key, section
    const char* lineNotRead = "line not read, neither [section] nor key=value: %s";
    // section, line
    const char* lineInRule =
        "line in [%s] not read, neither [section] nor key=value, the rule stays off: %s";
};

// A warning in UTF-8 without its place (the caller puts the file and line in front); what
// comes from the file with its control characters as '?'.
std::string RulesWarningText(const RulesWarning& warning, const RulesWarningTexts& texts = {});

// Kavrel<suffix>.rules beside `settingsPath` (Kavrel<suffix>.ini).
std::string RulesPathFor(const std::string& settingsPath);

// No file: no rules and no error.
RulesFile ReadRulesFile(const std::string& path);

// The rules file as the window and the service both take it in: a file that cannot be read
// whole has its *ER* line ("*ER* Kavrel1.rules [RULE2] ...") in `log` and gives no rules,
// so that every rule stays off.
RulesFile LoadRulesFile(const std::string& path, LogSink& log);

// How matching one rule against one message ended.
enum class MatchEnd { Hit, Miss, Bounded };

// What bounded matching needs besides the rule: PCRE2's match context with the bound, the
// JIT's stack and the match data, made once. One thread uses it at a time (the stack is
// the matches' scratch memory): a relay keeps its own.
class MatchScratch {
  public:
    MatchScratch();
    ~MatchScratch();
    MatchScratch(const MatchScratch&) = delete;
    MatchScratch& operator=(const MatchScratch&) = delete;
    struct Parts;
    Parts& Use() { return *parts_; }

  private:
    std::unique_ptr<Parts> parts_;
};

// Hears, for each rule tried on a message (its index), how its match ended.
using MatchEnded = std::function<void(std::size_t rule, MatchEnd end)>;

// The first rule (in order) that is on, listens on `channel`, applies (`otherPresent`: the
// other channel has a connection) and matches `message`.
std::optional<RuleHit> FindRule(const std::vector<AnswerRule>& rules, int channel,
                                bool otherPresent, const unsigned char* message, std::size_t length,
                                MatchScratch& scratch, const MatchEnded& ended = {});

// Whether `rule` matches, regardless of its switches: the window's test field. `end`, when
// given, tells a match that reached the bound from one that found nothing.
std::optional<RuleHit> MatchRule(const AnswerRule& rule, std::size_t index,
                                 const unsigned char* message, std::size_t length,
                                 MatchScratch& scratch, MatchEnd* end = nullptr);

// The most one answer may hold. An answer longer than a typed block goes out in pieces of
// one each; the limit only keeps a rule such as $0 written a thousand times from taking the
// memory of the answers waiting for their delay.
constexpr std::size_t kLargestAnswer = 16 * 1024 * 1024;

// The answer's bytes for a hit, with `counter` for $#; an error when the result is empty or
// longer than kLargestAnswer.
NotationBytes ComposeAnswer(const AnswerRule& rule, const RuleHit& hit, std::uint64_t counter);

// The framing of `channel`: that of its rules (the file allows one per channel).
Framing ChannelFraming(const std::vector<AnswerRule>& rules, int channel);

}  // namespace kavrel
