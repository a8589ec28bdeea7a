// A server channel: its listener, the peers it lets in, and the connections it accepts.

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "log/LogCatalogue.h"
#include "platform/SerialPort.h"
#include "platform/SystemErrorText.h"
#include "relay/Relay.h"

namespace kavrel {

namespace {

// The system's largest queue: a burst of clients is taken without the kernel dropping
// connection requests and the clients retrying a second later.
constexpr int kBacklog = SOMAXCONN;
// Accepted per report, so that a flood of clients cannot starve the other sockets.
constexpr int kAcceptsPerReport = 16;
// How long a listener rests when the system cannot take a connection: the connection
// stays queued, and the listener would be reported ready again at once, for ever.
constexpr auto kAcceptRest = std::chrono::milliseconds(250);

bool IsShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

// A list that cannot be read keeps the channel closed: a typo must never let every peer in.
bool Relay::ReadAllowedPeers(int n) {
    const std::optional<std::string>& list = run_.Of(n).allow;
    std::string badEntry;
    if (GetChannel(n).allowedPeers.Read(list ? *list : std::string_view(), &badEntry)) {
        return true;
    }
    LogOpenError(n, kServerAddress, EINVAL, UnreadableAllowEntryText(badEntry));
    return false;
}

Relay::Outcome Relay::OpenListener(int n) {
    Channel& channel = GetChannel(n);
    if (channel.listener) {
        channel.listener->Socket().Close();
        Bury(std::move(channel.listener));
    }
    if (!ReadAllowedPeers(n)) {
        return Outcome::Failed;
    }
    std::string tlsError;
    if (!MakeTlsContext(n, &tlsError)) {
        LogOpenError(n, kServerAddress, EINVAL, tlsError);
        return Outcome::Failed;
    }
    const int port = run_.Of(n).port;
    const std::string bind = run_.Of(n).bind.value_or(std::string());
    if (bind.empty()) {
        return ListenAt(n, SocketAddress::Any(AF_INET, port));
    }
    const SocketAddress numeric = SocketAddress::FromNumeric(bind, port);
    if (!numeric.Empty()) {
        return ListenAt(n, numeric);
    }
    // A listen address given as a name: the channel opens once it is looked up.
    channel.listenLookUp = resolver_.Resolve(
        bind, port, [this, n](const std::vector<SocketAddress>& found, const std::string& reason) {
            GetChannel(n).listenLookUp = 0;
            if (found.empty()) {
                LogOpenError(n, kServerAddress, EINVAL, reason);
                ChannelFailed(n);
            } else if (ListenAt(n, found.front()) == Outcome::Open) {
                ChannelOpened(n);
            } else {
                ChannelFailed(n);
            }
        });
    return Outcome::Pending;
}

Relay::Outcome Relay::ListenAt(int n, const SocketAddress& local) {
    Channel& channel = GetChannel(n);
    auto listener = std::make_unique<Listener>(reactor_, this, n);
    const bool listening = run_.Of(n).udp ? listener->Socket().ListenDatagrams(local)
                                          : listener->Socket().Listen(local, kBacklog);
    if (!listening) {
        const int error = listener->Socket().LastError();
        LogOpenError(n, kServerAddress, error, SystemErrorText(error));
        return Outcome::Failed;
    }
    if (!run_.pairMode && opening_ == n && n == 1) {
        listener->Socket().SetReading(false);  // until channel 2 is open too
    }
    channel.listener = std::move(listener);
    // On port 0 the system chose one: the lines show that, and a reopening takes it again.
    const int chosen = channel.listener->Socket().LocalPort();
    if (run_.Of(n).port == 0 && chosen > 0) {
        run_.Of(n).port = chosen;
    }
    line_ = FormatLogLine(LogEntry::OpenOk, n, kServerAddress, run_.Of(n).port);
    Log(line_);
    window_.SetChannelLocked(n, true);
    if (run_.Of(n).udp) {
        channel.refusedDatagramPeer.clear();
        StartIdleWatch(n);
    }
    return Outcome::Open;
}

// A peer outside the channel's list is reset before it takes a slot or is ever read from.
bool Relay::PeerAllowed(int n, Connection& connection) {
    if (GetChannel(n).allowedPeers.Allows(connection.PeerText())) {
        return true;
    }
    ++GetChannel(n).counters.peersRefused;
    LogAbout(LogEntry::PeerRefused, n, connection, kPeerRefusedText);
    connection.Transport().Reset();
    return false;
}

void Relay::OnAccept(Listener& listener) {
    if (listener.Socket().Datagrams()) {
        OnDatagrams(listener);
        return;
    }
    const int n = listener.Channel();
    for (int i = 0; i < kAcceptsPerReport; ++i) {
        Channel& channel = GetChannel(n);
        // A listener closed by an earlier accept's work (a failed pair closes nothing of it,
        // but a stop does) hears no more.
        if (channel.listener.get() != &listener) {
            return;
        }
        auto connection = std::make_unique<Connection>(reactor_, this, n);
        if (!listener.Socket().Accept(connection->Transport())) {
            const int error = listener.Socket().LastError();
            if (IsShortage(error)) {
                PauseAccepting(n, error);
            }
            return;  // nothing more is pending, or the peer gave up while queued
        }
        channel.acceptShortageLogged = false;
        AcceptOne(n, std::move(connection));
    }
}

// Out of descriptors, the queued peers wait until some are free; the channel says so
// once, and tries again after a rest instead of spinning on the ready listener.
void Relay::PauseAccepting(int n, int error) {
    Channel& channel = GetChannel(n);
    if (!channel.acceptShortageLogged) {
        channel.acceptShortageLogged = true;
        FormatLogLine(line_, LogEntry::OpenError, n, kServerAddress,
                      std::to_string(run_.Of(n).port), SystemErrorText(error));
        Log(line_);
    }
    const std::uint64_t id = channel.listener->Id();
    if (reactor_.StartTimer(kAcceptRest, this, [this, n, id] { OnAcceptRestOver(n, id); }) != 0) {
        channel.listener->Socket().SetReading(false);
    }
}

void Relay::OnAcceptRestOver(int n, std::uint64_t listener) {
    Channel& channel = GetChannel(n);
    if (channel.listener && channel.listener->Id() == listener) {
        channel.listener->Socket().SetReading(true);
    }
}

void Relay::AcceptOne(int n, std::unique_ptr<Connection> accepted) {
    Channel& channel = GetChannel(n);
    Connection& connection = *accepted;
    // A pair's ends pass their end of stream on to each other.
    connection.Transport().ReportEndOfStream(run_.pairMode);
    // A pair passes a reset on, which voids what is still on its way to the partner.
    connection.Transport().OfferUnreadBeforeReset(!run_.pairMode);
    bool admitted = PeerAllowed(n, connection);
    for (std::size_t i = 0; admitted && i < hooks_.size(); ++i) {
        admitted = hooks_[i]->Admits(connection);
    }
    if (!admitted) {
        Bury(std::move(accepted));
        return;
    }
    int slot = run_.pairMode ? tunnels_.FreeSlot() : channel.connections.FirstEmpty();
    if (slot < 0 && DisplaceOldestHandshake(n)) {
        slot = run_.pairMode ? tunnels_.FreeSlot() : channel.connections.FirstEmpty();
    }
    if (slot < 0) {
        // Every slot is taken: nothing would ever read, forward to or close this
        // connection, so turn it away at once and show that in the log.
        LogAbout(LogEntry::Closed, n, connection);
        connection.Transport().Close();
        Bury(std::move(accepted));
        return;
    }
    channel.connections.Put(slot, std::move(accepted));
    // A TLS connection takes its slot during the handshake but relays only after it.
    if (run_.Of(n).tls) {
        StartHandshake(n, slot);
        return;
    }
    if (run_.Of(n).comPortServer && !ServeComPort(n, connection)) {
        LogAbout(LogEntry::Closed, n, connection);
        std::unique_ptr<Connection> refused = channel.connections.Take(slot);
        refused->Transport().Close();
        Bury(std::move(refused));
        return;
    }
    AcceptedOpen(n, slot);
}

// The other channel's device answers for the client: its line in force, set anew only with
// RFC2217CONTROL=1, and only while the device is open.
bool Relay::ServeComPort(int n, Connection& connection) {
    const int serial = OtherChannel(n);
    const bool control = run_.Of(n).comPortControl;
    ComPortServer server;
    server.line = [this, serial, control](const SerialLine* wished) {
        Channel& device = GetChannel(serial);
        Connection* open = device.connections.At(0);
        if (wished != nullptr && control && open != nullptr && open->IsDevice()) {
            // A line the device refuses leaves it as it was.
            if (SetSerialLine(open->Transport().DeviceDescriptor(), *wished) == 0) {
                device.lineInForce = *wished;
            } else {
                SetSerialLine(open->Transport().DeviceDescriptor(), device.lineInForce);
            }
        }
        return device.lineInForce;
    };
    server.modem = [this, serial] {
        Connection* open = GetChannel(serial).connections.At(0);
        return open != nullptr && open->IsDevice()
                   ? ReadModemLines(open->Transport().DeviceDescriptor())
                   : ModemLines{};
    };
    return connection.Transport().ServeTelnet(std::move(server));
}

// An accepted connection or a client's: it relays from now on, and counts.
void Relay::MarkOpen(Channel& channel, Connection& connection) {
    connection.MarkOpen();
    connection.SetSendLimit(std::chrono::seconds(run_.sendLimit));
    connection.counters.connectedSince = CounterClock::now();
    ++channel.counters.connectionsNow;
    ++channel.counters.connectionsTotal;
}

void Relay::TellOpened(Connection& connection, bool accepted) {
    for (TrafficHook* hook : hooks_) hook->OnOpened(connection, accepted);
}

void Relay::AcceptedOpen(int n, int slot) {
    Channel& channel = GetChannel(n);
    Connection& connection = *channel.connections.At(slot);
    MarkOpen(channel, connection);
    LogAbout(LogEntry::Accepted, n, connection);
    UpdateReadingOf(&connection);
    TellOpened(connection, true);
    if (run_.pairMode &&
        ConnectClient(OtherChannel(n), slot, Channel::Attempt::Opening) == Outcome::Failed) {
        tunnels_.End(n, slot);
    }
}

}  // namespace kavrel
