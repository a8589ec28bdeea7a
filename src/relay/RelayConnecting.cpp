// A client channel's connection, or a pair's upstream end: its look-up, its attempts at each
// address, and its outcome.

#include <cerrno>
#include <chrono>
#include <string>

#include "log/LogCatalogue.h"
#include "platform/SystemErrorText.h"
#include "relay/Relay.h"

namespace kavrel {

// A connection of client channel n to its address and port, into `slot`. Its OpenOk or
// OpenError line comes when the attempt ends; a retry that fails as the outage began is
// not logged again.
Relay::Outcome Relay::ConnectClient(int n, int slot, Channel::Attempt attempt) {
    Channel& channel = GetChannel(n);
    auto connection = std::make_unique<Connection>(reactor_, this, n);
    Connection& c = *connection;
    c.Transport().ReportEndOfStream(run_.pairMode);
    // A pair passes a reset on, which voids what is still on its way to the partner.
    c.Transport().OfferUnreadBeforeReset(!run_.pairMode);
    channel.connections.Put(slot, std::move(connection));
    if (run_.pairMode) {
        tunnels_.Join(c, run_.pairClientInLines);
    } else {
        channel.attempt = attempt;
    }
    std::string tlsError;
    if (!MakeTlsContext(n, &tlsError)) {
        ConnectFailed(n, slot, EINVAL, tlsError, false);
        return Outcome::Failed;
    }
    const ChannelRun& settings = run_.Of(n);
    const SocketAddress numeric = SocketAddress::FromNumeric(settings.address, settings.port);
    if (!numeric.Empty()) {
        OpeningOf(c).candidates.push_back(numeric);
        return TryNextAddress(n, slot, false);
    }
    const std::uint64_t id = c.Id();
    OpeningOf(c).lookUp = resolver_.Resolve(
        settings.address, settings.port,
        [this, n, id](const std::vector<SocketAddress>& found, const std::string& reason) {
            int at = -1;
            Connection* pending = Find(n, id, &at);
            if (pending == nullptr) {
                return;
            }
            ConnectionOpening& opening = OpeningOf(*pending);
            opening.lookUp = 0;
            if (found.empty()) {
                ConnectFailed(n, at, EINVAL, reason, true);
                return;
            }
            opening.candidates = found;
            TryNextAddress(n, at, true);
        });
    return Outcome::Pending;
}

// The addresses in the resolver's order; the last one's failure is the attempt's. `later`:
// the attempt had been under way, so its failure goes on to what follows it here.
Relay::Outcome Relay::TryNextAddress(int n, int slot, bool later) {
    Connection& c = *GetChannel(n).connections.At(slot);
    int error = EINVAL;
    ConnectionOpening& opening = OpeningOf(c);
    while (opening.nextCandidate < opening.candidates.size()) {
        const SocketAddress& candidate = opening.candidates[opening.nextCandidate++];
        if (run_.Of(n).udp ? c.Transport().StartDatagrams(candidate)
                           : c.Transport().StartConnect(candidate)) {
            return Outcome::Pending;
        }
        error = c.LastError();
    }
    ConnectFailed(n, slot, error, SystemErrorText(error), later);
    return Outcome::Failed;
}

void Relay::OnConnected(Connection& c, int error) {
    const int n = c.Channel();
    const int slot = c.slot;
    if (error == 0) {
        ConnectSucceeded(n, slot);
    } else if (const ConnectionOpening& opening = OpeningOf(c);
               opening.nextCandidate < opening.candidates.size()) {
        TryNextAddress(n, slot, true);
    } else {
        ConnectFailed(n, slot, error, SystemErrorText(error), true);
    }
}

// The attempt's line; an attempt that had been under way (`later`) then ends its pair or
// its channel's opening, which a caller that is still waiting for the outcome does itself.
void Relay::ConnectFailed(int n, int slot, int error, const std::string& reason, bool later) {
    Channel& channel = GetChannel(n);
    std::unique_ptr<Connection> failed = channel.connections.Take(slot);
    tunnels_.Leave(*failed);
    StopHandshakeTimer(*failed);
    failed->Transport().Close();
    Bury(std::move(failed));
    ++channel.counters.connectFailures;
    const bool retrying = !run_.pairMode && channel.attempt == Channel::Attempt::Retry;
    whyStopped_ = StopReason{n, run_.Of(n).address, run_.Of(n).port, error, reason};
    if (!retrying || reason != channel.outageError) {
        line_ = whyStopped_.ErrorLine();
        Log(line_);
    }
    channel.outageError = reason;
    if (!later) {
        return;
    }
    if (run_.pairMode) {
        tunnels_.End(OtherChannel(n), slot);
        return;
    }
    ChannelFailed(n);
}

void Relay::ConnectSucceeded(int n, int slot) {
    if (run_.Of(n).tls) {
        StartHandshake(n, slot);
        return;
    }
    // The COM port option is negotiated alongside the payload: the connection relays at once.
    if (run_.Of(n).rfc2217) {
        Connection& c = *GetChannel(n).connections.At(slot);
        if (!c.Transport().StartTelnet(run_.Of(n).line)) {
            const int error = c.LastError();
            ConnectFailed(n, slot, error, SystemErrorText(error), true);
            return;
        }
    }
    ClientOpened(n, slot);
}

// Connected, and past the handshake where there is one: the connection relays.
void Relay::ClientOpened(int n, int slot) {
    Channel& channel = GetChannel(n);
    Connection& c = *channel.connections.At(slot);
    MarkOpen(channel, c);
    ++channel.counters.connectSuccesses;
    channel.outageError.clear();
    if (!run_.pairMode || tunnels_.ClientOf(c).empty()) {
        line_ = FormatLogLine(LogEntry::OpenOk, n, run_.Of(n).address, run_.Of(n).port);
    } else {
        FormatLogLine(line_, LogEntry::OpenOk, n, run_.Of(n).address, PortField(n, c));
    }
    Log(line_);
    UpdateReadingOf(&c);
    TellOpened(c, false);
    if (run_.pairMode) {
        RelayHeldDatagrams(Partner(c));  // before its own socket's, which came later
        UpdateReadingOf(Partner(c));     // the accepted end may read now
        return;
    }
    ChannelOpened(n);
}

}  // namespace kavrel
