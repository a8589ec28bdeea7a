#include "relay/Relay.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "log/DataBlock.h"
#include "log/LogCatalogue.h"
#include "platform/SystemErrorText.h"
#include "relay/Messages.h"
#include "relay/PortNumber.h"

namespace kavrel {
namespace {
const char kServerAddress[] = "SERVER";
// The system's largest queue: a burst of clients is taken without the kernel dropping
// connection requests and the clients retrying a second later.
constexpr int kBacklog = SOMAXCONN;
std::string SendErrorText(int result, int error, bool stalled) {
    if (result == 0) {
        return std::string(kSendRefusedText);
    }
    if (stalled) {
        return std::string(kSendStalledText);
    }
    if (error == ECANCELED) {
        return std::string(kSendCancelledText);
    }
    return SystemErrorText(error);
}

}  // namespace

Relay::Relay(Reactor& reactor, MessageTarget* owner, RelayWindow& window, LogSink& log)
    : reactor_(reactor), owner_(owner), window_(window), log_(log), block_(kLargestBlock) {}

// A pending attempt would post to the owner about a relay that is gone.
Relay::~Relay() {
    StopRetry(1);
    StopRetry(2);
}

// Hands the line over whole: the history keeps it without another copy.
void Relay::Log(std::string& line) {
    log_.AddLogLine(std::move(line));
    line.clear();
}

// `head` is the line formatted without its trailing text: the block's display text ends it.
void Relay::LogData(std::string& head, const std::shared_ptr<const DataBlock>& block) {
    log_.AddDataLine(std::move(head), block);
    head.clear();
}

// The address and port fields of a line about `connection`, from one peer-name query.
Relay::PeerFields Relay::FieldsOf(int n, Connection& connection, PeerQuery query) {
    PeerFields fields;
    unsigned port = 0;
    bool known = false;
    switch (query) {
        case PeerQuery::Ask:
            known = connection.GetPeerName(fields.address, port);
            break;
        case PeerQuery::AfterSend:
            known = connection.PeerNameAfterSend(fields.address, port);
            break;
        case PeerQuery::AfterReceive:
            known = connection.PeerNameAfterReceive(fields.address, port);
            break;
    }
    if (GetChannel(n).listener) {
        // A peer that is gone has no port to show: the field stays empty.
        fields.port = known ? std::to_string(port) : std::string();
    } else {
        fields.port = std::to_string(PortNumber(window_.Values().Port(n)));
    }
    return fields;
}

// A list that cannot be read keeps the channel closed: a typo must never let every peer in.
bool Relay::ReadAllowedPeers(int n, int port) {
    const std::optional<std::string>& list = window_.Values().Allow(n);
    std::string badEntry;
    if (GetChannel(n).allowedPeers.Read(list ? *list : std::string_view(), &badEntry)) {
        return true;
    }
    lastOpenError_ = EINVAL;
    line_ = FormatLogLine(LogEntry::OpenError, n, kServerAddress, port,
                          UnreadableAllowEntryText(badEntry));
    Log(line_);
    return false;
}

// A peer outside the channel's list is reset before it takes a slot or is ever read from.
bool Relay::PeerAllowed(int n, Connection& connection, const PeerFields& peer) {
    if (GetChannel(n).allowedPeers.Allows(peer.address)) {
        return true;
    }
    FormatLogLine(line_, LogEntry::PeerRefused, n, peer.address, peer.port, kPeerRefusedText);
    Log(line_);
    connection.Reset();
    return false;
}

bool Relay::OpenChannel(int n) {
    return OpenChannel(n, false);
}

// `retryAttempt`: a later attempt of an outage, which logs its failure only when it fails
// otherwise than the failure logged last.
bool Relay::OpenChannel(int n, bool retryAttempt) {
    Channel& channel = GetChannel(n);
    WindowValues& values = window_.Values();
    int port = PortNumber(values.Port(n));

    if (window_.IsServer(n)) {
        if (channel.listener) {
            channel.listener->Close();
            channel.listener.reset();
        }
        if (!ReadAllowedPeers(n, port)) {
            return false;
        }
        const std::string listenAddress = values.Bind(n).value_or(std::string());
        channel.listener = std::make_unique<Listener>(reactor_, owner_, n);
        if (!channel.listener->Create(port, listenAddress) || !channel.listener->Listen(kBacklog)) {
            lastOpenError_ = channel.listener->LastError();
            std::string error = SystemErrorText(lastOpenError_);
            line_ = FormatLogLine(LogEntry::OpenError, n, kServerAddress, port, error);
            Log(line_);
            channel.listener.reset();
            return false;
        }
        line_ = FormatLogLine(LogEntry::OpenOk, n, kServerAddress, port);
        Log(line_);
    } else if (!ConnectClient(n, 0, retryAttempt)) {
        return false;
    }
    window_.SetChannelLocked(n, true);
    return true;
}

// The Closed line of the connection in `slot`, then it is closed and its slot freed.
void Relay::CloseConnection(int n, int slot) {
    Channel& channel = GetChannel(n);
    PeerFields peer = FieldsOf(n, *channel.connections.At(slot));
    FormatLogLine(line_, LogEntry::Closed, n, peer.address, peer.port);
    Log(line_);
    std::unique_ptr<Connection> taken = channel.connections.Take(slot);
    taken->Close();
}

void Relay::CloseChannel(int n) {
    Channel& channel = GetChannel(n);
    StopRetry(n);
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        if (channel.connections.At(slot) != nullptr) {
            CloseConnection(n, slot);
        }
    }
    if (channel.listener) {
        int port = PortNumber(window_.Values().Port(n));
        line_ = FormatLogLine(LogEntry::ListenerClosed, n, kServerAddress, port);
        Log(line_);
        channel.listener->Close();
        channel.listener.reset();
    }
    window_.SetChannelLocked(n, false);
}

// Channel 1, then channel 2; channel 1 is undone when channel 2 cannot be opened. With
// `retryClients` (the service's start), a client channel that cannot connect keeps trying
// instead, if it has RETRY. Returns the channel that could not be opened, or 0.
int Relay::OpenBoth(bool retryClients) {
    pairMode_ = window_.Values().pairMode != 0;
    if (pairMode_) {
        return OpenPairs();
    }
    for (int n : {1, 2}) {
        if (OpenChannel(n)) {
            continue;
        }
        if (retryClients && !window_.IsServer(n) && StartRetry(n)) {
            window_.SetChannelLocked(n, true);
            continue;
        }
        if (n == 2) {
            CloseChannel(1);
        }
        return n;
    }
    window_.SetRunning(true);
    return 0;
}

void Relay::ConnectAll() {
    window_.ReadValues();
    OpenBoth();
    window_.WriteValues();
}

void Relay::DisconnectAll() {
    window_.ReadValues();
    CloseChannel(1);
    CloseChannel(2);
    window_.SetRunning(false);
    window_.WriteValues();
}

// The initialisation has just written the values into the controls: nothing to exchange.
void Relay::AutoConnect() {
    OpenBoth();
}

int Relay::StartUnattended() {
    window_.ReadValues();
    const int failed = OpenBoth(true);
    if (failed != 0) {
        window_.SetRunning(false);
    }
    window_.WriteValues();
    return failed;
}

// ---- a client channel that keeps trying (RETRY) ----

// Schedules the next attempt of a client channel with RETRY; false without RETRY or when
// the system refuses a timer, so the caller stops the relay as it always did.
bool Relay::StartRetry(int n) {
    const std::int32_t seconds = window_.Values().Retry(n);
    if (seconds <= 0 || owner_ == nullptr) {
        return false;
    }
    Channel& channel = GetChannel(n);
    if (channel.retryTimer != 0) {
        reactor_.StopTimer(channel.retryTimer);
    }
    const std::uintptr_t token = ++lastRetryToken_;
    const std::uint64_t timer = reactor_.StartTimer(
        std::chrono::seconds(seconds), owner_, n == 1 ? msg::kRetryCh1 : msg::kRetryCh2, token);
    if (timer == 0) {
        return false;
    }
    channel.retryTimer = timer;
    channel.retryToken = token;
    return true;
}

// Ends the channel's outage: no attempt is pending, and the next failure is logged.
void Relay::StopRetry(int n) {
    Channel& channel = GetChannel(n);
    if (channel.retryTimer != 0) {
        reactor_.StopTimer(channel.retryTimer);
    }
    channel.retryTimer = 0;
    channel.retryToken = 0;
    channel.outageError.clear();
}

// An attempt that was stopped (Disconnect) before its message arrived carries an old token.
void Relay::OnRetryMessage(int n, std::uint64_t token) {
    Channel& channel = GetChannel(n);
    if (channel.retryTimer == 0 || token != channel.retryToken) {
        return;
    }
    channel.retryTimer = 0;
    window_.ReadValues();
    if (!OpenChannel(n, true) && !StartRetry(n)) {
        // No timer for the next attempt: the relay stops, as without RETRY.
        CloseChannel(1);
        CloseChannel(2);
        window_.SetRunning(false);
    }
    window_.WriteValues();
}

// A client channel's connection is gone: one attempt at once; if it fails, the channel
// keeps trying with RETRY, and without it the relay stops.
void Relay::ClientLost(int n) {
    window_.SetChannelLocked(n, false);
    window_.SetRunning(false);
    if (OpenChannel(n)) {
        window_.SetRunning(true);
    } else if (StartRetry(n)) {
        window_.SetChannelLocked(n, true);
        window_.SetRunning(true);
    } else {
        CloseChannel(OtherChannel(n));
    }
}

// The peer waiting for a block should not wait for its Received line to be logged (and
// written to the day file): the first receiver gets what it can take at once before the
// line, and the rest, if any, in its turn. The lines and their order stay the same.
Relay::SentAhead Relay::SendAhead(int to, int onlySlot, const unsigned char* data, int length) {
    ConnectionSlots& connections = GetChannel(to).connections;
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        Connection* receiver = connections.At(slot);
        if (receiver != nullptr && (onlySlot < 0 || slot == onlySlot)) {
            return SentAhead{slot, receiver->SendWaiting(data, length)};
        }
    }
    return SentAhead();
}

void Relay::Forward(int to, const std::shared_ptr<const DataBlock>& block, int onlySlot,
                    SentAhead ahead) {
    const unsigned char* data = block->Bytes();
    const int length = static_cast<int>(block->Length());
    if (length <= 0) {
        return;
    }
    Channel& channel = GetChannel(to);
    const auto sendLimit = std::chrono::seconds(window_.Values().sendLimit);
    bool clientLost = false;
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        Connection* receiver = channel.connections.At(slot);
        if (receiver == nullptr || (onlySlot >= 0 && slot != onlySlot)) {
            continue;
        }
        // A failed send ahead stands as this receiver's send: its error is the one kept.
        const int taken = slot == ahead.slot ? ahead.taken : 0;
        int sent = taken;
        if (taken >= 0 && taken < length) {
            const int rest = receiver->Send(data + taken, length - taken, sendLimit);
            sent = rest == length - taken ? length : rest;
        }
        // Taken before the peer-name query, which may fail and replace the error.
        const int sendError = receiver->LastError();
        const bool stalled = receiver->SendStalled();
        PeerFields peer = FieldsOf(to, *receiver, PeerQuery::AfterSend);
        if (sent >= length) {
            FormatLogLine(line_, LogEntry::Sent, to, peer.address, peer.port);
            LogData(line_, block);
        } else {
            std::string error = SendErrorText(sent, sendError, stalled);
            FormatLogLine(line_, LogEntry::SendError, to, peer.address, peer.port, error);
            Log(line_);
        }
        // A receiver that stopped reading is dropped so that the rest need not wait for it.
        // Only this slot changes; the loop reads each slot afresh.
        if (stalled) {
            CloseConnection(to, slot);
            // A pair's upstream end exists only for its pair: it is not connected again.
            clientLost = !channel.listener && !pairMode_;
        }
    }
    // A client channel's only connection: it connects again once the block is out.
    if (clientLost) {
        ClientLost(to);
    }
}

void Relay::OnAcceptMessage(int n, std::uint64_t /*listener*/) {
    window_.ReadValues();
    Channel& channel = GetChannel(n);
    if (!channel.listener) {
        return;
    }
    auto connection = std::make_unique<Connection>(reactor_, owner_, n);
    // A pair's ends pass their end of stream on to each other.
    connection->ReportEndOfStream(pairMode_);
    if (!channel.listener->Accept(*connection)) {
        return;
    }
    PeerFields peer = FieldsOf(n, *connection);
    if (!PeerAllowed(n, *connection, peer)) {
        window_.WriteValues();
        return;
    }
    int slot = pairMode_ ? FreePairSlot(n) : channel.connections.FirstEmpty();
    if (slot < 0) {
        // Every slot is taken: nothing would ever read, forward to or close this
        // connection, so turn it away at once and show that in the log.
        FormatLogLine(line_, LogEntry::Closed, n, peer.address, peer.port);
        Log(line_);
        connection->Close();
        window_.WriteValues();
        return;
    }
    channel.connections.Put(slot, std::move(connection));
    FormatLogLine(line_, LogEntry::Accepted, n, peer.address, peer.port);
    Log(line_);
    if (pairMode_ && !ConnectClient(OtherChannel(n), slot)) {
        ClosePair(n, slot);
    }
    window_.WriteValues();
}

// Waits for bytes with up to kReceivePolls polls and reads one block; 0 when nothing came.
int Relay::ReadBlock(Connection& connection) {
    // Usually the bytes that brought the notice are there: one read, without asking first.
    const int first = connection.ReceiveWaiting(block_.data(), kLargestBlock);
    if (first >= 0 || connection.LastError() != EAGAIN) {
        return first > 0 ? first : 0;
    }
    for (int poll = 1; poll <= kReceivePolls; ++poll) {
        unsigned long waiting = 0;
        if (!connection.BytesWaiting(&waiting)) {
            waiting = 0;
        }
        if (waiting > 0) {
            int wanted = waiting < static_cast<unsigned long>(kLargestBlock)
                             ? static_cast<int>(waiting)
                             : kLargestBlock;
            int got = connection.Receive(block_.data(), wanted);
            return got > 0 ? got : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollPauseMs_));
    }
    return 0;
}

void Relay::OnReceiveMessage(int n, std::uint64_t id) {
    window_.ReadValues();
    window_.ToggleTrayIcon();
    Channel& channel = GetChannel(n);
    int slot = channel.connections.Find(id);
    if (slot < 0) {
        return;
    }
    Connection& connection = *channel.connections.At(slot);
    int length = ReadBlock(connection);
    if (length <= 0) {
        return;
    }
    PeerFields peer = FieldsOf(n, connection, PeerQuery::AfterReceive);
    // The block's Received line and its Sent lines share it and its display text.
    const auto block = std::make_shared<const DataBlock>(
        block_.data(), static_cast<std::size_t>(length), window_.Values().hexDisplay != 0);
    const SentAhead ahead = SendAhead(OtherChannel(n), pairMode_ ? slot : -1, block->Bytes(),
                                      static_cast<int>(block->Length()));
    FormatLogLine(line_, LogEntry::Received, n, peer.address, peer.port);
    LogData(line_, block);
    if (pairMode_) {
        ForwardToPartner(n, slot, block, ahead);
    } else {
        Forward(OtherChannel(n), block, -1, ahead);
    }
    window_.WriteValues();
}

void Relay::OnPeerCloseMessage(int n, std::uint64_t id) {
    window_.ReadValues();
    Channel& channel = GetChannel(n);
    if (id != 0 && channel.listener && channel.listener->Id() == id) {
        // The listener can no longer be watched: the relay stops, as when a channel
        // cannot be opened again.
        CloseChannel(1);
        CloseChannel(2);
        window_.SetRunning(false);
        window_.WriteValues();
        return;
    }
    if (pairMode_) {
        OnPeerCloseInPairMode(n, id);
        return;
    }
    int slot = id == 0 ? -1 : channel.connections.Find(id);
    if (slot < 0) {
        return;
    }
    CloseConnection(n, slot);
    if (!channel.listener) {
        ClientLost(n);
    }
    window_.WriteValues();
}

// ---- pair mode ----

// Only the server channel opens; the client channel's settings serve every pair, so they
// are locked too. With two servers or two clients nothing opens: the line is on channel 2,
// which leaves channel 1 without a counterpart, with the fields its OpenOk line would show.
int Relay::OpenPairs() {
    const bool server1 = window_.IsServer(1);
    if (server1 == window_.IsServer(2)) {
        const int n = 2;
        const int port = PortNumber(window_.Values().Port(n));
        const std::string address =
            server1 ? std::string(kServerAddress) : window_.Values().Address(n);
        line_ = FormatLogLine(LogEntry::OpenError, n, address, port, kPairNeedsServerAndClientText);
        Log(line_);
        lastOpenError_ = EINVAL;
        return n;
    }
    const int server = server1 ? 1 : 2;
    if (!OpenChannel(server)) {
        return server;
    }
    window_.SetChannelLocked(OtherChannel(server), true);
    window_.SetRunning(true);
    return 0;
}

// The first slot free in both channels: a pair's ends share their slot number.
int Relay::FreePairSlot(int n) {
    const ConnectionSlots& own = GetChannel(n).connections;
    const ConnectionSlots& other = GetChannel(OtherChannel(n)).connections;
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        if (own.At(slot) == nullptr && other.At(slot) == nullptr) {
            return slot;
        }
    }
    return -1;
}

// A connection of client channel n to its address and port, into `slot`, with its OpenOk
// or OpenError line; waits for the outcome. A retry that fails as the outage began is not
// logged again.
bool Relay::ConnectClient(int n, int slot, bool retryAttempt) {
    Channel& channel = GetChannel(n);
    const WindowValues& values = window_.Values();
    const std::string address = values.Address(n);
    const int port = PortNumber(values.Port(n));
    auto connection = std::make_unique<Connection>(reactor_, owner_, n);
    // A pair's ends pass their end of stream on to each other.
    connection->ReportEndOfStream(pairMode_);
    if (!connection->Create(0) || !connection->Connect(address, port)) {
        lastOpenError_ = connection->LastError();
        std::string error = SystemErrorText(lastOpenError_);
        if (!retryAttempt || error != channel.outageError) {
            line_ = FormatLogLine(LogEntry::OpenError, n, address, port, error);
            Log(line_);
        }
        channel.outageError = std::move(error);
        return false;
    }
    channel.outageError.clear();
    channel.connections.Put(slot, std::move(connection));
    line_ = FormatLogLine(LogEntry::OpenOk, n, address, port);
    Log(line_);
    return true;
}

void Relay::ForwardToPartner(int n, int slot, const std::shared_ptr<const DataBlock>& block,
                             SentAhead ahead) {
    const int to = OtherChannel(n);
    Forward(to, block, slot, ahead);
    // An end whose partner is gone has nobody left to relay to.
    if (GetChannel(to).connections.At(slot) == nullptr) {
        ClosePair(n, slot);
    }
}

void Relay::OnPeerCloseInPairMode(int n, std::uint64_t id) {
    int slot = id == 0 ? -1 : GetChannel(n).connections.Find(id);
    if (slot < 0) {
        return;
    }
    ClosePair(n, slot);
    window_.WriteValues();
}

// One end's peer finished sending; everything it sent has been forwarded already. Its
// partner's peer is told the same way and the other direction goes on; once both have
// finished, or when the partner cannot be told, the pair ends. A peer that closed looks
// just like one that only finished sending: if it is gone, sending to it brings a reset,
// and that ends the pair.
void Relay::OnEndOfStreamMessage(int n, std::uint64_t id) {
    window_.ReadValues();
    int slot = id == 0 ? -1 : GetChannel(n).connections.Find(id);
    if (slot < 0) {
        return;
    }
    Connection* partner = GetChannel(OtherChannel(n)).connections.At(slot);
    if (partner == nullptr || partner->EndOfStream() || !partner->ShutdownSending()) {
        ClosePair(n, slot);
    }
    window_.WriteValues();
}

// The end in `slot` of channel n, then its partner, each with its Closed line.
void Relay::ClosePair(int n, int slot) {
    for (int end : {n, OtherChannel(n)}) {
        if (GetChannel(end).connections.At(slot) != nullptr) {
            CloseConnection(end, slot);
        }
    }
}

bool Relay::Dispatch(unsigned message, std::uintptr_t first, std::intptr_t /*second*/) {
    // Each kind of message in its channel 1 and channel 2 form, and who handles it.
    struct Route {
        unsigned forChannel1;
        unsigned forChannel2;
        void (Relay::*handler)(int, std::uint64_t);
    };
    static constexpr Route kRoutes[] = {
        {msg::kAcceptCh1, msg::kAcceptCh2, &Relay::OnAcceptMessage},
        {msg::kReceiveCh1, msg::kReceiveCh2, &Relay::OnReceiveMessage},
        {msg::kCloseCh1, msg::kCloseCh2, &Relay::OnPeerCloseMessage},
        {msg::kEndOfStreamCh1, msg::kEndOfStreamCh2, &Relay::OnEndOfStreamMessage},
        {msg::kRetryCh1, msg::kRetryCh2, &Relay::OnRetryMessage},
    };
    for (const Route& route : kRoutes) {
        if (message == route.forChannel1 || message == route.forChannel2) {
            (this->*route.handler)(message == route.forChannel1 ? 1 : 2, first);
            return true;
        }
    }
    return false;
}

}  // namespace kavrel
