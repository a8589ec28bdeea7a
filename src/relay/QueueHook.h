#pragma once
// [RELAY] QUEUE=1: channel 2's one connection (a device that takes one connection at a time)
// serves the clients of channel 1 one request at a time. Each framed message of a client is
// a request that waits in that client's queue; the clients take turns, the device's next
// message is the reply and goes to its asker alone, and a reply that does not come within
// REPLYTIMEOUT lets the next request go (after RETRIES sends again). A conversion
// (relay/QueueExchange.h: GATEWAY=MODBUS) may change a request on its way to the device and
// its reply on the way back, and answers a request itself that the device cannot. Under a
// conversion the asker's time runs from when its request came, not from its turn: REPLYTIMEOUT
// for each send it may have; when it is up, the request is answered (0x0B) whether it was
// sent or still waits, so that no asker waits for the others' turns.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "relay/QueueExchange.h"
#include "relay/RelayCore.h"
#include "relay/TrafficHook.h"

namespace kavrel {

class QueueHook final : public TrafficHook {
  public:
    QueueHook(RelayCore& core, const QueueExchange& exchange) : core_(core), exchange_(exchange) {}
    ~QueueHook() override;

    bool HearsBlocks(const RunSettings& run) const override;
    void OnOpened(Connection& connection, bool accepted) override;
    Verdict OnBlock(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    LineFacts& facts) override;
    void OnClosing(Connection& connection) override;

    // The requests a client has waiting (not the one the device is answering).
    std::size_t Waiting(std::uint64_t client) const;

  private:
    // A request as its asker sent it, and as the device takes it (the same block unless a
    // conversion is on).
    using Clock = std::chrono::steady_clock;
    struct Request {
        std::shared_ptr<const DataBlock> asked;
        std::shared_ptr<const DataBlock> toDevice;
        // When its asker's time is up: under a conversion, (1 + RETRIES) x REPLYTIMEOUT after it
        // came; never for a broadcast or without a conversion.
        Clock::time_point deadline = Clock::time_point::max();
    };
    // The conversion in force; null when the queue relays requests and replies as they are.
    const QueueExchange* Exchange() const;
    // The conversion's own reply to a request the device did not answer or cannot be
    // reached for; and that reply to every queued request.
    void Answer(std::uint64_t askerId, const Request& request, bool unreachable);
    void AnswerAllUnreachable();
    // The exception 0x0B, with its line, to a request whose time ran out before it could go;
    // and that to every queued request whose time is up, then the timer for the next one's.
    void AnswerExpired(std::uint64_t askerId, const Request& request);
    void ExpireQueued();
    void StartQueueTimer();
    // Whether `request` still has time for a send: at least the least wait (LeastWait).
    bool HasTimeToSend(const Request& request) const;
    std::chrono::milliseconds LeastWait() const;
    // How long the outstanding request's asker waits for this send's reply: REPLYTIMEOUT, or
    // what is left of its time if that is less. The device is given REPLYTIMEOUT all the same.
    std::chrono::milliseconds StartSendWait();
    // The outstanding request to the device again, with its own REPLYTIMEOUT.
    void Resend();
    void StartReplyTimer(std::chrono::milliseconds wait);
    // The outstanding request is done with: the next goes.
    void EndOutstanding();
    // The next client's next request to the device, when none is outstanding.
    void SendNext();
    void OnReply(Connection& device, const std::shared_ptr<const DataBlock>& block,
                 const LineFacts& facts);
    void OnNoReply();
    // A block to one connection, as a relayed one goes: false when the send failed.
    bool SendTo(Connection& receiver, const std::shared_ptr<const DataBlock>& block,
                const LineTime* at);
    Connection* Device();

    RelayCore& core_;
    const QueueExchange& exchange_;
    // Each client's requests, by its id; `turns`: the clients with requests, in turn.
    std::map<std::uint64_t, std::deque<Request>> queues_;
    std::deque<std::uint64_t> turns_;
    // The request the device is answering: its asker (0: none) and its timer.
    std::uint64_t asker_ = 0;
    bool outstanding_ = false;
    std::uint64_t timer_ = 0;
    // The outstanding request, how many more times it may go, and whether it is a broadcast
    // (no asker: the device's turnaround time passes before the next request).
    Request request_;
    std::int32_t retriesLeft_ = 0;
    bool broadcast_ = false;
    // The asker already had its 0x0B while the device's REPLYTIMEOUT for the send still runs
    // (until `deviceFree`): a reply that comes meanwhile is dropped, not taken for the next
    // request's.
    bool late_ = false;
    Clock::time_point deviceFree_{};
    // The timer for the earliest time up among the queued requests (0: none), and when.
    std::uint64_t queueTimer_ = 0;
    Clock::time_point queueTimerDue_ = Clock::time_point::max();
};

}  // namespace kavrel
