#pragma once
// Requests and their replies, with framing on: each whole message sent to a connection of
// the answering channel is a request it owes a reply to; its reply is the next message that
// connection sends (Modbus/TCP: the next with the request's transaction id, so that several
// may be outstanding and answered in any order). A reply's time, from its request's send to
// its arrival, goes on its Received line (and a decoded reply's rt=) and into the
// connection's ReplyTimes; a request without a reply within [RELAY] REPLYTIMEOUT gets one
// *ER* line (応答なし) and is counted. The asking channel is channel 1, unless only channel 2
// takes clients' connections (a TCP server) — the side whose peers are clients asks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "relay/RelayCore.h"
#include "relay/TrafficHook.h"

namespace kavrel {

class ReplyPairingHook final : public TrafficHook {
  public:
    // At most this many requests wait for their replies on one connection; beyond, the
    // oldest is given up as unanswered.
    static constexpr std::size_t kMostOutstanding = 256;

    explicit ReplyPairingHook(RelayCore& core) : core_(core) {}
    ~ReplyPairingHook() override;

    // Framing on either channel.
    static bool Pairs(const RunSettings& run);
    // The channel whose connections answer.
    static int AnsweringChannel(const RunSettings& run);

    bool HearsBlocks(const RunSettings& run) const override { return Pairs(run); }
    Verdict OnBlock(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    LineFacts& facts) override;
    void OnSent(Connection& receiver, const std::shared_ptr<const DataBlock>& block) override;
    void OnClosing(Connection& connection) override;

  private:
    struct Request {
        int tid = -1;  // Modbus/TCP's transaction id; -1: paired by order
        int fc = -1;   // Modbus's function code, for the line; -1: not Modbus
        std::size_t length = 0;
        CounterClock::time_point sent{};
        std::chrono::steady_clock::time_point due{};  // on the loop's timer clock
    };
    struct State : HookState {
        std::deque<Request> outstanding;  // in the order sent: the first is due first
        std::uint64_t timer = 0;
    };

    void Arm(Connection& connection, State& state);
    void OnDue(int n, std::uint64_t id);
    void GiveUp(Connection& connection, const Request& request);

    RelayCore& core_;
};

}  // namespace kavrel
