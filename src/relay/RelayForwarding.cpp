// Forwarding: a received block to its receivers' output queues, its lines, and the flow
// control that keeps one block per receiver at most.

#include <algorithm>
#include <cerrno>

#include "log/LogCatalogue.h"
#include "platform/SystemErrorText.h"
#include "relay/Relay.h"

namespace kavrel {

void Relay::OnReadable(Connection& connection) {
    window_.OnReception();
    // A report fetched before the connection was paused waits for its resumption.
    if (!connection.Open() || !connection.Transport().Reading()) {
        return;
    }
    const int length = connection.Transport().Receive(block_.get(), kLargestBlock);
    if (length <= 0) {
        // A datagram's ICMP error (ECONNREFUSED: nothing listens there) is told and the
        // connection stays; an empty datagram carries nothing to relay.
        if (length < 0 && connection.Datagrams() && connection.LastError() != EAGAIN) {
            ++GetChannel(connection.Channel()).counters.sendErrors;
            LogAbout(LogEntry::SendError, connection.Channel(), connection,
                     SystemErrorText(connection.LastError()));
        }
        return;  // nothing yet, or the end of stream, which its own report brings
    }
    OnReceived(connection, length);
}

void Relay::OnReceived(Connection& connection, int length) {
    const auto now = CounterClock::now();
    // One reading of the clock for every output of the block.
    LineTime readAt;
    LineFacts facts;
    facts.at = clock_ != nullptr && ReadLineTime(*clock_, readAt) ? &readAt : nullptr;
    ConnectionCounters& counters = connection.counters;
    if (counters.blocksReceived != 0) {
        facts.sinceReceived = std::chrono::nanoseconds(now - counters.lastReceived).count();
    }
    counters.bytesReceived += static_cast<std::uint64_t>(length);
    ++counters.blocksReceived;
    counters.lastReceived = now;
    ChannelCounters& totals = GetChannel(connection.Channel()).counters;
    totals.bytesReceived += static_cast<std::uint64_t>(length);
    ++totals.blocksReceived;
    // The block's Received line and its Sent lines share it and its display text. Each hook
    // in turn may keep it from going on (a replay hears it, a rule answers it).
    const std::shared_ptr<const DataBlock> block = TakeBlock(length);
    for (TrafficHook* hook : blockHooks_) {
        if (hook->OnBlock(connection, block, facts) != TrafficHook::Verdict::Pass) {
            return;
        }
    }
    Forward(connection, block, facts);
}

void Relay::PassOn(const TrafficHook& after, Connection& source,
                   const std::shared_ptr<const DataBlock>& block, LineFacts facts) {
    auto hook = std::find(blockHooks_.begin(), blockHooks_.end(), &after);
    if (hook != blockHooks_.end()) ++hook;
    for (; hook != blockHooks_.end(); ++hook) {
        if ((*hook)->OnBlock(source, block, facts) != TrafficHook::Verdict::Pass) {
            return;
        }
    }
    Forward(source, block, facts, true);
}

// A block heard in its peer's place (answered, or replayed): its Received line, and no Sent
// line.
void Relay::LogReceivedOnly(Connection& source, const std::shared_ptr<const DataBlock>& block,
                            const LineFacts& facts) {
    const int n = source.Channel();
    const LogBatch batch(log_);
    FormatLogLine(line_, LogEntry::Received, n, source.PeerText(), PortField(n, source));
    LogData(line_, block, facts);
    if (facts.decoded != nullptr) LogDecoded(n, source, *facts.decoded);
}

// A decoded message's 解析 line, right after its Received line and with its fields.
void Relay::LogDecoded(int n, const Connection& source, const std::string& summary) {
    FormatLogLine(line_, LogEntry::Decoded, n, source.PeerText(), PortField(n, source), summary);
    Log(line_);
}

// A large block keeps the buffer it was received into, and the next one gets a new buffer:
// copying it would cost as much as receiving it. A small one is copied, so that the
// history does not keep a whole buffer for a few bytes.
std::shared_ptr<const DataBlock> Relay::TakeBlock(int length) {
    const DisplayStyle style = run_.style;
    const auto size = static_cast<std::size_t>(length);
    if (length < kLargestBlock / 2) {
        return std::make_shared<const DataBlock>(block_.get(), size, style);
    }
    auto block = std::make_shared<const DataBlock>(std::move(block_), size, style);
    block_ = std::make_unique_for_overwrite<unsigned char[]>(kLargestBlock);
    return block;
}

// The block is offered to each receiver before its lines are logged (and written to the
// day file); the lines and their order stay: Received, then each receiver's Sent or
// SendError line in slot order for what went out at once, and later ones as receivers
// take the rest. The lines go to the day file in one write. A receiver that cannot take
// bytes any more is closed right after: while its own channel reads nothing, its peer's
// close would never be heard.
void Relay::Forward(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    const LineFacts& facts, bool behind) {
    const int from = source.Channel();
    const int to = OtherChannel(from);
    ConnectionSlots& receivers = GetChannel(to).connections;
    struct Outcome {
        Connection* receiver;
        Connection::Offered offered;
        int error;
    };
    Outcome outcomes[ConnectionSlots::kCount];
    int count = 0;
    auto offer = [&](Connection* receiver) {
        if (receiver == nullptr || !receiver->Open() || (receiver->Holding() && !behind)) {
            return;
        }
        const Connection::Offered offered = receiver->Offer(block, holdingWrites_ > 0);
        outcomes[count++] = Outcome{
            receiver, offered, offered == Connection::Offered::Failed ? receiver->LastError() : 0};
    };
    if (run_.pairMode) {
        offer(tunnels_.Partner(source));
    } else {
        for (int s = 0; s < ConnectionSlots::kCount; ++s) {
            offer(receivers.At(s));
        }
    }
    const LogBatch batch(log_);
    FormatLogLine(line_, LogEntry::Received, from, source.PeerText(), PortField(from, source));
    LogData(line_, block, facts);
    if (facts.decoded != nullptr) LogDecoded(from, source, *facts.decoded);
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const Outcome& outcome = outcomes[i];
        if (outcome.offered == Connection::Offered::Held) {
            continue;
        }
        failed = failed || outcome.offered == Connection::Offered::Failed;
        LogSendResult(to, *outcome.receiver, block, outcome.error, facts.at);
    }
    for (int i = 0; failed && i < count; ++i) {
        Connection* receiver = outcomes[i].receiver;
        // A datagram refused (too long, or an ICMP error's echo) is lost alone.
        if (outcomes[i].offered == Connection::Offered::Failed && !receiver->Datagrams() &&
            receivers.At(receiver->slot) == receiver) {
            ConnectionLost(to, receiver->slot, Ending{.reset = true, .error = outcomes[i].error});
        }
    }
}

void Relay::HoldWrites(int from, bool hold) {
    holdingWrites_ += hold ? 1 : -1;
    if (holdingWrites_ > 0) return;
    ConnectionSlots& receivers = GetChannel(OtherChannel(from)).connections;
    for (int s = 0; s < ConnectionSlots::kCount; ++s) {
        if (Connection* receiver = receivers.At(s)) receiver->PushWrites();
    }
}

// A whole block's Sent line, or the SendError line of a send that failed (`error`).
void Relay::LogSendResult(int to, Connection& receiver,
                          const std::shared_ptr<const DataBlock>& block, int error,
                          const LineTime* at) {
    ChannelCounters& totals = GetChannel(to).counters;
    if (error != 0) {
        ++totals.sendErrors;
        LogAbout(LogEntry::SendError, to, receiver, SystemErrorText(error));
        return;
    }
    const auto length = static_cast<std::uint64_t>(block->Length());
    ConnectionCounters& counters = receiver.counters;
    counters.bytesSent += length;
    ++counters.blocksSent;
    counters.lastSent = CounterClock::now();
    for (TrafficHook* hook : hooks_) hook->OnSent(receiver, block);
    totals.bytesSent += length;
    ++totals.blocksSent;
    FormatLogLine(line_, LogEntry::Sent, to, receiver.PeerText(), PortField(to, receiver));
    LineFacts facts;
    facts.at = at;
    LogData(line_, block, facts);
}

// ---- what the receivers' output queues tell ----

// A receiver holds part of a block: whoever feeds it (hub: the other channel; pair: its
// partner) reads nothing more until it holds none.
void Relay::OnHolding(Connection& receiver) {
    Channel& channel = GetChannel(receiver.Channel());
    ++channel.holding;
    if (run_.pairMode) {
        UpdateReadingOf(tunnels_.Partner(receiver));
    } else if (channel.holding == 1) {
        UpdateReading(OtherChannel(receiver.Channel()));
    }
}

void Relay::OnReleased(Connection& receiver) {
    for (TrafficHook* hook : hooks_) hook->OnReleased(receiver);
    Channel& channel = GetChannel(receiver.Channel());
    --channel.holding;
    if (run_.pairMode) {
        RelayHeldDatagrams(tunnels_.Partner(receiver));
        UpdateReadingOf(tunnels_.Partner(receiver));
    } else if (channel.holding == 0) {
        UpdateReading(OtherChannel(receiver.Channel()));
    }
}

void Relay::OnWritten(Connection& receiver, const unsigned char* bytes, std::size_t length) {
    for (TrafficHook* hook : hooks_) hook->OnWritten(receiver, bytes, length);
}

// The last of a held block went out: its Sent line, then an end of stream that waited for it.
void Relay::OnBlockSent(Connection& receiver, const std::shared_ptr<const DataBlock>& block) {
    for (TrafficHook* hook : hooks_) hook->OnBlockSent(receiver, block);
    LogSendResult(receiver.Channel(), receiver, block, 0);
    if (run_.pairMode) {
        tunnels_.BlockSent(receiver);
    }
}

void Relay::OnSendFailed(Connection& receiver, const std::shared_ptr<const DataBlock>& block,
                         int error) {
    const int to = receiver.Channel();
    LogSendResult(to, receiver, block, error);
    if (receiver.Datagrams()) {
        return;  // that datagram is lost alone
    }
    ConnectionLost(to, receiver.slot, Ending{.reset = true, .error = error});
}

// 切断, the exit, the service's end and a peer's close: a block still held is not sent, and
// its line says who ended it.
void Relay::CancelHeld(Connection& receiver, bool byPeer) {
    if (!receiver.DropOutput()) {
        return;
    }
    const int n = receiver.Channel();
    ++GetChannel(n).counters.sendErrors;
    LogAbout(LogEntry::SendError, n, receiver, byPeer ? kSendPeerClosedText : kSendCancelledText);
}

// A receiver whose peer took no byte for the send limit is dropped with a reset, so that
// the rest need not wait for it and its peer can tell that it lost data.
void Relay::OnStalled(Connection& receiver) {
    const int n = receiver.Channel();
    Channel& channel = GetChannel(n);
    ++channel.counters.sendErrors;
    ++channel.counters.receiversDropped;
    receiver.DropOutput();
    LogAbout(LogEntry::SendError, n, receiver, kSendStalledText);
    if (run_.Of(n).serial) {
        // A device that took nothing (its flow control held) is still there: it is opened
        // again at once, as a client channel connects again.
        CloseConnection(n, receiver.slot, Ending{.reset = true});
        ClientLost(n);
        return;
    }
    // A client channel's only connection connects again; a pair's partner is reset too.
    ConnectionLost(n, receiver.slot, Ending{.reset = true});
}

// ---- flow control ----

bool Relay::ShouldRead(const Connection& connection) const {
    if (!run_.pairMode) {
        return GetChannel(OtherChannel(connection.Channel())).holding == 0;
    }
    // An accepted end waits for its upstream end to connect.
    const Connection* partner = tunnels_.Partner(connection);
    return partner != nullptr && partner->Open() && !partner->Holding() &&
           (!connection.Datagrams() || GetChannel(connection.Channel())
                                           .connections.OpeningOf(connection)
                                           .heldDatagrams.empty());
}

void Relay::UpdateReadingOf(Connection* connection) {
    if (connection != nullptr && connection->Open()) {
        connection->Transport().SetReading(ShouldRead(*connection));
    }
}

void Relay::UpdateReading(int n) {
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        UpdateReadingOf(GetChannel(n).connections.At(slot));
    }
    // A UDP server's new peers wait in its socket alike (not while the channels open).
    Listener* listener = GetChannel(n).listener.get();
    if (listener != nullptr && listener->Socket().Datagrams() && opening_ == 0) {
        listener->Socket().SetReading(GetChannel(OtherChannel(n)).holding == 0);
    }
}

}  // namespace kavrel
