// Closing: a connection with its line, and a channel with all of its connections.

#include <cerrno>
#include <chrono>
#include <string>

#include "log/LogCatalogue.h"
#include "platform/SystemErrorText.h"
#include "relay/Relay.h"

namespace kavrel {

// The Closed line of the connection in `slot`, then it is closed and its slot freed. A
// block it still held is reported as cancelled first. A connection still connecting ends
// without a line.
void Relay::CloseConnection(int n, int slot, const Ending& ending) {
    Channel& channel = GetChannel(n);
    Connection& c = *channel.connections.At(slot);
    if (const std::uint64_t lookUp = OpeningOf(c).lookUp; lookUp != 0) {
        resolver_.Cancel(lookUp);
    }
    StopHandshakeTimer(c);
    const bool wasOpen = c.Open();
    if (wasOpen) {
        CancelHeld(c, ending.byPeer);
        for (TrafficHook* hook : hooks_) hook->OnClosing(c);
        if (ending.fault.empty()) {
            LogAbout(LogEntry::Closed, n, c);
        } else {
            LogAbout(LogEntry::FaultClosed, n, c, FaultActedText(ending.fault));
        }
        --channel.counters.connectionsNow;
        for (TrafficHook* hook : hooks_) hook->OnClosed(c, ending);
    }
    std::unique_ptr<Connection> taken = channel.connections.Take(slot);
    tunnels_.Leave(*taken);
    if (!wasOpen) {
        taken->Transport().Close();
    } else if (ending.reset) {
        taken->Transport().Reset();
    } else {
        taken->Transport().CloseInOrder(lingering_);
    }
    Bury(std::move(taken));
}

void Relay::CloseChannel(int n, const Ending& ending) {
    Channel& channel = GetChannel(n);
    StopRetry(n);
    channel.attempt = Channel::Attempt::None;
    channel.tls.reset();
    if (channel.listenLookUp != 0) {
        resolver_.Cancel(channel.listenLookUp);
        channel.listenLookUp = 0;
    }
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        if (channel.connections.At(slot) != nullptr) {
            CloseConnection(n, slot, ending);
        }
    }
    StopIdleWatch(n);
    if (channel.listener) {
        line_ = FormatLogLine(LogEntry::ListenerClosed, n, kServerAddress, run_.Of(n).port);
        Log(line_);
        channel.listener->Socket().Close();
        Bury(std::move(channel.listener));
    }
    window_.SetChannelLocked(n, false);
}

// The user's 切断 of one connection, as if its peer had closed.
bool Relay::CloseById(std::uint64_t id) {
    for (int n : {1, 2}) {
        int slot = -1;
        const Connection* connection = Find(n, id, &slot);
        if (connection != nullptr && connection->Open()) {
            const LogBatch batch(log_);
            ConnectionLost(n, slot, Ending{});
            return true;
        }
    }
    return false;
}

}  // namespace kavrel
