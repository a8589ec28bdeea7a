/*
 * Turns request bodies into plain structs and results into JSON text with a status code, holding
 * no state between calls. The functions that read a body return nullopt and put a translated
 * reason in `why` when they refuse it; on success `why` stays untouched, so it means something
 * only after nullopt. All of them but ReadSendRequest, which leaves the parsing to
 * ReadTypedSendRequest, start in ReadObject and then walk the members, refusing the whole body at
 * the first one they do not accept. The answer functions build a json value and end in Dump,
 * directly or through ErrorAnswer.
 */
#include "app/ControlRequests.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "app/Translation.h"
#include "platform/Cp932.h"

namespace kavrel {
namespace {

using nlohmann::json;

// Never throws: text that is not UTF-8 (an unreadable byte a reason quotes) is replaced.
std::string Dump(const json& value) {
    // Indent -1 keeps the text on one line, and false leaves characters outside ASCII as UTF-8
    // instead of escaping them. The default error handler would throw on a malformed byte; replace
    // writes U+FFFD for it.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The body as a JSON object, or why not. Parsing without exceptions: a handler's errors
// are values.
std::optional<json> ReadObject(std::string_view body, std::string& why) {
    json value = json::parse(body.begin(), body.end(), nullptr, false);
    // With exceptions off, a syntax error (an empty body is one) comes back as a discarded value.
    // It has to be sorted out first, or the next check would report it as JSON that is merely not
    // an object.
    if (value.is_discarded()) {
        why = Tr("the body is not JSON");
        return std::nullopt;
    }
    if (!value.is_object()) {
        why = Tr("the body is not a JSON object");
        return std::nullopt;
    }
    return value;
}

// A connection id: a positive integer.
std::optional<std::uint64_t> ReadId(const json& value, std::string& why) {
    // The parser stores a whole number without a minus sign as unsigned, so 7 passes, while -7
    // (signed), 7.0 (floating point) and "7" (a string) fail by type; 0 needs its own test. A
    // number too large for 64 bits is stored as floating point and so is refused too.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0) {
        why = Tr("\"connection\" is not a connection id (a positive integer)");
        return std::nullopt;
    }
    return value.get<std::uint64_t>();
}

}  // namespace

// ReadTypedSendRequest reports a fault as a kind, plus the offending key where the sentence quotes
// one; the switch here only chooses the wording for `why`.
std::optional<SendRequest> ReadSendRequest(std::string_view body, std::string& why) {
    TypedSendFault fault;
    std::optional<TypedSend> read = ReadTypedSendRequest(body, fault);
    if (read) {
        return SendRequest{TypedTarget{read->channel, read->connection}, std::move(read->text),
                           read->form};
    }
    using Kind = TypedSendFault::Kind;
    // There is no default case: a kind added to TypedSendFault without a case here would return
    // nullopt with `why` as the caller left it.
    switch (fault.kind) {
        case Kind::NotJson:
            why = Tr("the body is not JSON");
            break;
        case Kind::NotObject:
            why = Tr("the body is not a JSON object");
            break;
        case Kind::Channel:
            why = Tr("\"channel\" is neither 1 nor 2");
            break;
        case Kind::Connection:
            why = Tr("\"connection\" is not a connection id (a positive integer)");
            break;
        case Kind::NotString:
            why = Fill(Tr("\"%s\" is not a string"), {fault.key});
            break;
        case Kind::TextAndHex:
            why = Tr("give \"text\" or \"hex\", not both");
            break;
        case Kind::Ending:
            why = Tr("\"ending\" is none of NONE, CR, LF, CRLF, ETX");
            break;
        case Kind::Check:
            why =
                Tr("\"check\" is none of NONE, SUM8, LRC, XOR, BCC, CRC16MODBUS, "
                   "CRC16CCITT, CRC32");
            break;
        case Kind::CheckAs:
            why = Tr("\"checkAs\" is neither \"bytes\" nor \"hex\"");
            break;
        case Kind::UnknownKey:
            why = Fill(Tr("unknown key \"%s\""), {fault.key});
            break;
        case Kind::NoText:
            why = Tr("give \"text\" or \"hex\"");
            break;
        case Kind::NoTarget:
            why = Tr("give \"channel\", \"connection\" or both");
            break;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ReadCloseRequest(std::string_view body, std::string& why) {
    const std::optional<json> object = ReadObject(body, why);
    if (!object) return std::nullopt;
    std::optional<std::uint64_t> id;
    for (const auto& item : object->items()) {
        if (item.key() != "connection") {
            why = Fill(Tr("unknown key \"%s\""), {item.key()});
            return std::nullopt;
        }
        id = ReadId(item.value(), why);
        if (!id) return std::nullopt;
    }
    // Only {} gets here without an id, since any member has either set it or ended the call.
    if (!id) why = Tr("give \"connection\"");
    return id;
}

std::optional<FaultCloseRequest> ReadFaultCloseRequest(std::string_view body, std::string& why) {
    const std::optional<json> object = ReadObject(body, why);
    if (!object) return std::nullopt;
    FaultCloseRequest request;
    for (const auto& item : object->items()) {
        const json& value = item.value();
        if (item.key() == "channel") {
            if (!value.is_number_unsigned() ||
                (value.get<std::uint64_t>() != 1 && value.get<std::uint64_t>() != 2)) {
                why = Tr("\"channel\" is neither 1 nor 2");
                return std::nullopt;
            }
            // Only 1 and 2 pass the check above, so the narrowing to int loses nothing.
            request.channel = static_cast<int>(value.get<std::uint64_t>());
        } else if (item.key() == "reset" && value.is_boolean()) {
            request.reset = value.get<bool>();
        } else {
            why = Fill(Tr("unknown key \"%s\""), {item.key()});
            return std::nullopt;
        }
    }
    // The request starts with channel 0, which no accepted value can produce, so 0 means the key
    // was absent, as in {"reset": true}. A missing "reset" is no error and stays false.
    if (request.channel == 0) {
        why = Tr("\"channel\" is neither 1 nor 2");
        return std::nullopt;
    }
    return request;
}

std::optional<bool> ReadRuleSwitch(std::string_view body, std::string& why) {
    const std::optional<json> object = ReadObject(body, why);
    if (!object) return std::nullopt;
    // An optional, so that {"on": false} differs from {}: the first returns an engaged false, the
    // second nullopt with a reason. A caller has to test the optional itself before its value.
    std::optional<bool> on;
    for (const auto& item : object->items()) {
        if (item.key() != "on" || !item.value().is_boolean()) {
            why = Fill(Tr("unknown key \"%s\""), {item.key()});
            return std::nullopt;
        }
        on = item.value().get<bool>();
    }
    if (!on) why = Tr("give \"on\": true or false");
    return on;
}

// Gives 0 for anything but a positive int right after the prefix: "/rules/12" gives 12, while
// "/rules/", "/rules/-3" and "/rules/99999999999" (out of range for int) give 0.
int RuleNumberInPath(std::string_view path) {
    constexpr std::string_view kPrefix = "/rules/";
    if (path.substr(0, kPrefix.size()) != kPrefix) return 0;
    const std::string_view digits = path.substr(kPrefix.size());
    int number = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars stops at the first character it cannot use and still reports success, so for
    // "12x" only the end pointer, left at the x, shows that something follows.
    if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
        return 0;
    }
    return number > 0 ? number : 0;
}

ControlAnswer RulesAnswer(const std::vector<AnswerRule>& rules,
                          const std::vector<std::uint64_t>& hits) {
    json table = json::array();
    // Rules and hits are paired by index, so both must be in the same order. `hits` may be
    // shorter: with three rules and two counts the third rule reports 0 answered.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const AnswerRule& rule = rules[i];
        // The rule texts are held in code page 932 and JSON is UTF-8, hence the conversion of each
        // text field.
        json entry{{"rule", rule.number},
                   {"on", rule.on},
                   {"channel", rule.channel},
                   {"answer", Cp932ToUtf8(rule.answerText)},
                   {"delay", rule.delayMs},
                   {"mode", rule.mode == AnswerRule::Mode::Answer ? "ANSWER" : "RELAY"},
                   {"when", rule.when == AnswerRule::When::Absent ? "ABSENT" : "ALWAYS"},
                   {"frame", Cp932ToUtf8(rule.frameText)},
                   {"answered", i < hits.size() ? hits[i] : 0}};
        // The compiled pattern decides the kind of rule, so an entry has either "regex" or
        // "match", never both.
        if (rule.pattern != nullptr) {
            entry["regex"] = Cp932ToUtf8(rule.regexText);
        } else {
            entry["match"] = Cp932ToUtf8(rule.matchText);
        }
        table.push_back(std::move(entry));
    }
    return ControlAnswer{200, Dump(table)};
}

std::optional<FaultsRequest> ReadFaultsRequest(std::string_view body, std::string& why) {
    const std::optional<json> object = ReadObject(body, why);
    if (!object) return std::nullopt;
    FaultsRequest request;
    for (const auto& direction : object->items()) {
        const std::string& channel = direction.key();
        if (channel != "1" && channel != "2") {
            why = Fill(Tr("unknown key \"%s\" (give \"1\" or \"2\")"), {channel});
            return std::nullopt;
        }
        if (!direction.value().is_object()) {
            why = Fill(Tr("\"%s\" is not an object of faults"), {channel});
            return std::nullopt;
        }
        // Starts from the defaults and not from the faults in force, so a named direction is
        // replaced as a whole: {"1": {"DELAY": 100}} yields DELAY alone, without a JITTER that was
        // on before.
        LinkFaults faults;
        for (const auto& item : direction.value().items()) {
            const json& value = item.value();
            // The value as the settings file would hold it; a number's JSON text is that.
            std::string text;
            // true becomes "1" and 100 becomes "100"; a string, null, array or object leaves the
            // text empty, which the check below refuses before SetFault is called.
            if (value.is_boolean()) {
                text = value.get<bool>() ? "1" : "0";
            } else if (value.is_number()) {
                text = Dump(value);
            }
            if (text.empty() || !SetFault(faults, item.key(), text)) {
                why = Fill(Tr("\"%s\": %s: not a value of this fault, or no such fault"),
                           {channel, item.key()});
                return std::nullopt;
            }
        }
        // Channel 1 is index 0 and channel 2 index 1. The slot is filled only once every member of
        // the direction was accepted.
        request.toward[channel == "1" ? 0 : 1] = faults;
    }
    return request;
}

ControlAnswer FaultsAnswer(const LinkFaults& toward1, const LinkFaults& toward2) {
    json answer = json::object();
    const LinkFaults* toward[] = {&toward1, &toward2};
    for (int n : {1, 2}) {
        json faults = json::object();
        for (std::string_view key : kFaultKeys) {
            const std::string value = FaultValue(*toward[n - 1], key);
            // "0" means the fault is off, so its key is left out. Parsing the text puts the number
            // 100 in the answer and not the string "100"; this parse throws on text that is not
            // JSON, so FaultValue has to give JSON numbers.
            if (value != "0") faults[std::string(key)] = json::parse(value);
        }
        // Stored even when empty, so "1" and "2" are both present whether or not a fault is on.
        answer[std::to_string(n)] = std::move(faults);
    }
    return ControlAnswer{200, Dump(answer)};
}

ControlAnswer ErrorAnswer(int status, const std::string& why) {
    return ControlAnswer{status, Dump(json{{"error", why}})};
}

// The status follows the outcome: 200 when sent, 400 for text that breaks the notation, 404 for an
// unknown connection and 409 for a channel without one. The request serves only to name the target
// in the error sentences.
ControlAnswer SendAnswer(const TypedOutcome& outcome, const SendRequest& request) {
    switch (outcome.kind) {
        case TypedOutcome::Kind::Sent:
            return ControlAnswer{200, Dump(json{{"receivers", outcome.receivers},
                                                {"refused", outcome.refused},
                                                {"bytes", outcome.length}})};
        case TypedOutcome::Kind::Malformed: {
            json answer{{"error", NotationErrorText(outcome.error)}};
            // Position and character go out together or not at all, so a client never gets a
            // position of 0 or an empty character.
            if (outcome.error.position > 0 && !outcome.error.character.empty()) {
                answer["position"] = outcome.error.position;
                answer["character"] = outcome.error.character;
            }
            return ControlAnswer{400, Dump(answer)};
        }
        case TypedOutcome::Kind::UnknownConnection:
            return ErrorAnswer(404, Fill(Tr("no open connection %s"),
                                         {std::to_string(request.target.connection)}));
        case TypedOutcome::Kind::NoReceiver:
            break;
    }
    return ErrorAnswer(409, Fill(Tr("channel %s has no open connection"),
                                 {std::to_string(request.target.channel)}));
}

ControlAnswer CloseAnswer(bool closed, std::uint64_t id) {
    if (!closed) return ErrorAnswer(404, Fill(Tr("no open connection %s"), {std::to_string(id)}));
    return ControlAnswer{200, Dump(json{{"closed", id}})};
}

// Answers 200 whatever the number, 0 included, unlike CloseAnswer, which turns "nothing closed"
// into 404.
ControlAnswer FaultCloseAnswer(int closed) {
    return ControlAnswer{200, Dump(json{{"closed", closed}})};
}

ControlAnswer ConnectionsAnswer(const std::vector<ConnectionStatus>& rows,
                                CounterClock::time_point now) {
    json table = json::array();
    // A default time_point marks an event that has not happened and becomes null, which a client
    // can tell from 0 seconds. Otherwise the age is fractional, such as 2.5, and measured against
    // the one `now` for all rows, so ages can be compared.
    const auto seconds = [&](CounterClock::time_point since) -> json {
        if (since == CounterClock::time_point{}) return nullptr;
        return std::chrono::duration<double>(now - since).count();
    };
    for (const ConnectionStatus& row : rows) {
        const ConnectionCounters& c = row.counters;
        json entry{{"id", row.id},
                   {"channel", row.channel},
                   {"slot", row.slot},
                   {"peer", Cp932ToUtf8(row.peerAddress)},
                   {"port", row.peerPort},
                   {"bytesReceived", c.bytesReceived},
                   {"blocksReceived", c.blocksReceived},
                   {"bytesSent", c.bytesSent},
                   {"blocksSent", c.blocksSent},
                   {"bytesWaiting", c.bytesWaiting},
                   {"secondsConnected", seconds(c.connectedSince)},
                   {"secondsSinceReceived", seconds(c.lastReceived)},
                   {"secondsSinceSent", seconds(c.lastSent)}};
        // The reply times 通信状況 shows, in ms (null before the first), and the requests
        // that got no reply in time.
        const ReplyTimes& replies = c.replies;
        const auto ms = [&](ReplyTimes::Duration time) -> json {
            if (!replies.Any()) return nullptr;
            return std::chrono::duration<double, std::milli>(time).count();
        };
        // The arguments are evaluated before the lambda tests Any(), so Last(), Median() and
        // Percentile() run even for a connection without replies; their result is then discarded
        // for null.
        entry["replyLastMs"] = ms(replies.Last());
        entry["replyMedianMs"] = ms(replies.Median());
        entry["replyP99Ms"] = ms(replies.Percentile(0.99));
        entry["replies"] = replies.Count();
        entry["unanswered"] = c.unanswered;
        // QUEUE=1: a client's requests waiting in its queue; null for other connections.
        entry["queued"] = row.queued >= 0 ? json(row.queued) : json(nullptr);
        if (row.pairMode) {
            // The key appears only in pair mode, where null says that the connection has no
            // partner now.
            entry["partner"] = row.partnerId != 0 ? json(row.partnerId) : json(nullptr);
        }
        table.push_back(std::move(entry));
    }
    return ControlAnswer{200, Dump(table)};
}

}  // namespace kavrel
