#include "traffic/RecordedRules.h"

#include <algorithm>
#include <map>

#include "platform/Cp932.h"
#include "traffic/AnswerRules.h"
#include "traffic/ByteNotation.h"

namespace kavrel {

namespace {

// The log's notation as the rules file holds it: blanks at either end as <20>, since the
// settings file's reader trims them; in ANSWER a dollar sign doubled.
std::string FileNotation(const std::vector<unsigned char>& bytes, bool answer) {
    std::string text = WriteNotation(bytes.data(), bytes.size());
    if (answer) {
        std::string doubled;
        for (char c : text) {
            doubled.push_back(c);
            if (c == '$') doubled.push_back('$');
        }
        text = std::move(doubled);
    }
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t lead = 0;
    while (lead < text.size() && blank(text[lead])) ++lead;
    std::size_t trail = 0;
    while (trail < text.size() - lead && blank(text[text.size() - 1 - trail])) ++trail;
    auto groups = [&](std::size_t from, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += text[from + i] == ' ' ? "<20>" : "<09>";
        return out;
    };
    const std::string middle = text.substr(lead, text.size() - lead - trail);
    return Utf8ToCp932(groups(0, lead) + middle + groups(text.size() - trail, trail));
}

// The start of a long turn, for a comment.
std::vector<unsigned char> Head(const std::vector<unsigned char>& bytes) {
    return std::vector<unsigned char>(bytes.begin(),
                                      bytes.begin() + std::min<std::size_t>(bytes.size(), 64));
}

}  // namespace

int RecordedDelayMs(const RecordedTurn& heard, const RecordedTurn& answer) {
    const std::int64_t ms = (answer.firstUs - heard.lastUs) / 1000;
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 600000));
}

RulesFromRecording RecordingAsRules(const std::vector<RecordedTurn>& turns, RecordedSide standIn,
                                    int channel, bool recordedTiming) {
    RulesFromRecording out;
    std::map<std::string, int> seen;  // MATCH text → the rule that has it
    std::string& text = out.text;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const RecordedTurn& answer = turns[i];
        if (answer.side != standIn) continue;
        if (i == 0) {
            text += Utf8ToCp932("; 接続の直後に送られた最初の発言は規則にできません: ") +
                    FileNotation(Head(answer.bytes), false) + "\r\n";
            continue;
        }
        const RecordedTurn& heard = turns[i - 1];
        if (answer.bytes.size() > kLargestAnswer) {
            text +=
                Utf8ToCp932("; " + std::to_string(i + 1) + "番目の発言は1回の応答には長すぎます（" +
                            std::to_string(answer.bytes.size()) + "バイト）。") +
                "\r\n";
            continue;
        }
        ++out.rules;
        const std::string match = FileNotation(heard.bytes, false);
        const auto [earlier, added] = seen.emplace(match, out.rules);
        if (!added) {
            text += Utf8ToCp932("; MATCHが[RULE" + std::to_string(earlier->second) +
                                "]と同じなので、この規則は編集するまで応答しません。") +
                    "\r\n";
        }
        text += "[RULE" + std::to_string(out.rules) + "]\r\n";
        text += "CHANNEL=" + std::to_string(channel) + "\r\n";
        text += "MATCH=" + match + "\r\n";
        text += "ANSWER=" + FileNotation(answer.bytes, true) + "\r\n";
        if (recordedTiming) {
            text += "DELAY=" + std::to_string(RecordedDelayMs(heard, answer)) + "\r\n";
        }
        text += "MODE=ANSWER\r\nON=1\r\n";
    }
    return out;
}

}  // namespace kavrel
