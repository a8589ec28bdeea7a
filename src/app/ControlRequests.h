#pragma once
// The control interface's requests and answers in JSON: what a /send or /close body asks
// for, read whole or refused with the reason, and the answers the relay's outcomes give.
// No HTTP here and no relay: ServiceControl carries them between the two.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/LinkFaults.h"
#include "relay/RelayActions.h"
#include "relay/RelayCounters.h"
#include "traffic/AnswerRules.h"
#include "traffic/TypedBytes.h"
#include "traffic/TypedSendJson.h"

namespace kavrel {

struct ControlAnswer {
    int status = 200;
    std::string body;  // JSON
};

struct SendRequest {
    TypedTarget target;
    std::string text;  // UTF-8, in the log's notation or as hex digits (form.mode)
    TypedForm form;
};

// The typed-send form (TypedSendJson.h) with a target: a channel, a connection or both.
std::optional<SendRequest> ReadSendRequest(std::string_view body, std::string& why);
// {"connection": id}
std::optional<std::uint64_t> ReadCloseRequest(std::string_view body, std::string& why);

// {"on": true|false}: PUT /rules/{n}.
std::optional<bool> ReadRuleSwitch(std::string_view body, std::string& why);
// The N of /rules/N, 0 when the path is no rule's.
int RuleNumberInPath(std::string_view path);

// PUT /faults: new faults for the directions toward channel 1 and 2; a direction the
// body does not name stays as it is.
struct FaultsRequest {
    std::optional<LinkFaults> toward[2];
};

// {"1": {"DELAY": 100, "JITTER": 10, ...}, "2": {...}}: the keys of the settings file's
// [FAULT1] and [FAULT2]; an empty object turns a direction's faults off. The whole body is
// read before anything is applied, so a bad value leaves every fault as it was.
std::optional<FaultsRequest> ReadFaultsRequest(std::string_view body, std::string& why);

// POST /faults/close: {"channel": 1|2, "reset": true|false}, every connection of the channel
// closed at once (reset when asked), as a pulled cable or a gateway's reset would.
struct FaultCloseRequest {
    int channel = 0;
    bool reset = false;
};
std::optional<FaultCloseRequest> ReadFaultCloseRequest(std::string_view body, std::string& why);

ControlAnswer ErrorAnswer(int status, const std::string& why);
// The rules in order: number, on, channel, match or regex, answer, delay, mode, when,
// frame and how many messages each has answered.
ControlAnswer RulesAnswer(const std::vector<AnswerRule>& rules,
                          const std::vector<std::uint64_t>& hits);
ControlAnswer SendAnswer(const TypedOutcome& outcome, const SendRequest& request);
ControlAnswer CloseAnswer(bool closed, std::uint64_t id);
ControlAnswer FaultCloseAnswer(int closed);
// The status table: one object per open connection, channel 1 first.
// The faults on now, each direction an object of the keys that are on.
ControlAnswer FaultsAnswer(const LinkFaults& toward1, const LinkFaults& toward2);
ControlAnswer ConnectionsAnswer(const std::vector<ConnectionStatus>& rows,
                                CounterClock::time_point now);

}  // namespace kavrel
