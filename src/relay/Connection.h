#pragma once
// One connection of a channel: the client channel's own, a pair's upstream end, or one its
// listener accepted. It is its transport (the socket it holds, Transport(): TCP, TLS, a
// serial device, UDP or telnet) and its output queue, with its counters; what the core keeps
// while it opens is its slot's (ConnectionOpening), and what the hooks keep about it is
// theirs, in slots it holds for them without knowing their types.
//
// Output in the manner of a reactor's TCP connection: an offered block goes to the system
// at once as far as it takes it, and the rest is kept (the block itself, shared, and how
// far it went: never a copy) and sent as the peer's system takes more. The owner hears only
// that the connection now holds bytes or holds none any more, when a kept block has gone
// whole or failed, and when the peer took nothing for the send limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "log/DataBlock.h"
#include "platform/SocketAddress.h"
#include "relay/ChannelSocket.h"
#include "relay/FaultShaper.h"
#include "relay/LinkFaults.h"
#include "relay/RelayCounters.h"

namespace kavrel {

// What a hook keeps for one connection (TrafficHook::StateOf).
struct HookState {
    virtual ~HookState() = default;
};

class Connection : public ChannelSocket {
  public:
    enum class Offered { Sent, Held, Failed };

    Connection(Reactor& reactor, ConnectionEvents* events, int channel)
        : ChannelSocket(reactor, events, channel) {}
    ~Connection() override;

    // What it reads from and writes to; a block's read and each write is one call of it.
    TcpSocket& Transport() { return socket_; }
    const TcpSocket& Transport() const { return socket_; }
    // What every line and hook names it by, and what it is.
    const SocketAddress& Peer() const { return socket_.Peer(); }
    const std::string& PeerText() const { return socket_.PeerText(); }
    bool Datagrams() const { return socket_.Datagrams(); }
    bool IsDevice() const { return socket_.IsDevice(); }
    // Why its last operation (an Offer that Failed) failed.
    int LastError() const { return socket_.LastError(); }

    // Relaying: accepted, or connected to its peer (and past its handshake); it stays so
    // until its channel lets it go.
    bool Open() const { return open_; }
    void MarkOpen() { open_ = true; }

    // Sends `block` as far as the peer's system takes it now and keeps the rest; behind
    // blocks already kept, it waits its turn. Sent: gone whole (the caller logs it); Held:
    // kept, OnBlockSent or OnSendFailed follows; Failed: LastError() says why.
    // `together`: more blocks follow at once (the messages of one read), and the system may
    // keep this one's bytes for them until PushWrites, so that they go out as one segment;
    // what the system took counts as sent as ever.
    Offered Offer(const std::shared_ptr<const DataBlock>& block, bool together = false);
    // Sends at once what Offer(…, true) left waiting in the system.
    void PushWrites();
    bool Holding() const { return !output_.empty(); }
    // Drops what it holds, unsent (切断, the exit); true when it held something.
    bool DropOutput();
    // A peer that takes no byte of what this connection holds for `limit` (0: never) is
    // reported through OnStalled.
    void SetSendLimit(std::chrono::seconds limit) { sendLimit_ = limit; }
    // Faults on what this connection sends (null: none, the plain path); `faults` outlives
    // the connection or is replaced first. A FaultShaper then decides when and how the
    // queue's blocks go. A block with a flipped bit is a copy, shown as its original is.
    void SetFaults(const LinkFaults* faults);

    // Each hook's own state for this connection, by the hook's place; made on first use.
    std::unique_ptr<HookState>& HookSlot(std::size_t place) {
        if (place >= hookStates_.size()) hookStates_.resize(place + 1);
        return hookStates_[place];
    }
    HookState* FindHookSlot(std::size_t place) const {
        return place < hookStates_.size() ? hookStates_[place].get() : nullptr;
    }

    int slot = -1;  // where its channel keeps it

    ConnectionCounters counters;

  protected:
    void OnConnect(int error) override;
    void OnReceive() override;
    void OnWritable() override;
    void OnClose(int error) override;
    void OnEndOfStream() override;
    void OnTlsReady(bool done) override;

  private:
    friend class FaultShaper;  // shapes the queue from outside it
    using Clock = std::chrono::steady_clock;
    struct Pending {
        std::shared_ptr<const DataBlock> block;
        std::size_t sent = 0;
        Clock::time_point due{};  // under a delay: not before then
    };

    Reactor& OwnReactor() const { return socket_.OwnReactor(); }
    Offered OfferShaped(const std::shared_ptr<const DataBlock>& block);
    int SendTogether(const unsigned char* bytes, int length);
    void SendHeld();
    int SendFront(std::size_t length);
    bool PopSentFront();
    void StartHolding();
    void StopHolding();
    void StartSendLimitPeriod();
    void OnSendLimitDue();

    bool open_ = false;
    bool unpushed_ = false;  // bytes wait in the system for PushWrites
    std::deque<Pending> output_;
    std::chrono::seconds sendLimit_{0};
    // The send limit's watch: its timer, and what had moved when its period began.
    std::uint64_t sendLimitTimer_ = 0;
    std::uint64_t written_ = 0;  // every byte the peer's system took
    std::uint64_t periodWritten_ = 0;
    int periodUnacknowledged_ = -1;

    std::unique_ptr<FaultShaper> shaper_;  // null: the plain path
    std::vector<std::unique_ptr<HookState>> hookStates_;
};

}  // namespace kavrel
