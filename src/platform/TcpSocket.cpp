#include "platform/TcpSocket.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/LingeringCloses.h"
#include "platform/Reactor.h"
#include "platform/StreamTransport.h"
#include "platform/Uninterrupted.h"

namespace kavrel {
namespace {

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;
// The largest plain record: a read with this much room takes a whole record, so none stays
// half read inside the session where the reactor cannot see it.
constexpr int kLargestTlsRecord = 16384;

class Socket final : public StreamTransport {
  public:
    ssize_t Read(int fd, void* buffer, std::size_t length) const override {
        return recv(fd, buffer, length, MSG_DONTWAIT);
    }
    ssize_t Write(int fd, const void* data, std::size_t length) const override {
        return send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    bool ToPeer() const override { return true; }
    int HangUpError(int /*streamError*/) const override { return 0; }
};

// A UDP socket connected to its peer: one datagram per call. It has no sending side to
// shut, no reset, no TLS and no lingering; it never hangs up.
class Datagram final : public StreamTransport {
  public:
    ssize_t Read(int fd, void* buffer, std::size_t length) const override {
        return recv(fd, buffer, length, MSG_DONTWAIT);
    }
    ssize_t Write(int fd, const void* data, std::size_t length) const override {
        return send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    bool ToPeer() const override { return false; }
    int HangUpError(int /*streamError*/) const override { return 0; }
    bool Datagrams() const override { return true; }
};

// Every socket of a UDP channel shares its port: the bound one and each peer's.
int DatagramSocket(int family, const SocketAddress& local) {
    const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || local.Empty()) {
        return fd;
    }
    int on = 1;
    int off = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0 ||
        (local.IsIpv6() && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) ||
        bind(fd, local.Get(), local.Length()) < 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

const StreamTransport& SocketTransport() {
    static const Socket socket;
    return socket;
}

const StreamTransport& DatagramTransport() {
    static const Datagram datagram;
    return datagram;
}

TcpSocket::TcpSocket(Reactor& reactor, SocketEvents& events)
    : reactor_(reactor), events_(events), id_(reactor.NewId()), transport_(&SocketTransport()) {}

TcpSocket::~TcpSocket() {
    Close();
}

bool TcpSocket::Fail(int error) {
    lastError_ = error;
    errno = error;
    return false;
}

bool TcpSocket::Listen(const SocketAddress& local, int backlog) {
    if (fd_ >= 0 || local.Empty()) {
        return Fail(EINVAL);
    }
    int fd = socket(local.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Fail(errno);
    }
    // Lets a server listen again at once while old connections sit in TIME_WAIT; two
    // listeners on one port still collide. Accepted sockets inherit it from the listener.
    int on = 1;
    int off = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        (local.IsIpv6() && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) ||
        bind(fd, local.Get(), local.Length()) < 0 || listen(fd, backlog) < 0) {
        const int error = errno;
        close(fd);
        return Fail(error);
    }
    return Attach(fd, Role::Listener);
}

bool TcpSocket::Attach(int fd, Role role) {
    fd_ = fd;
    role_ = role;
    reading_ = true;
    writing_ = false;
    closeReported_ = false;
    endOfStream_ = false;
    hangUpWaits_ = false;
    std::uint32_t events = role == Role::Listener     ? EPOLLIN
                           : role == Role::Connecting ? EPOLLOUT
                                                      : kReadEvents;
    key_ = reactor_.Watch(this, fd_, events);
    if (key_ != 0) {
        return true;
    }
    const int error = errno;
    Close();
    return Fail(error);
}

bool TcpSocket::Accept(TcpSocket& into) {
    if (fd_ < 0 || role_ != Role::Listener || into.fd_ >= 0) {
        return Fail(EINVAL);
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = Uninterrupted([&] {
        return accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    });
    if (fd < 0) {
        return Fail(errno == EWOULDBLOCK ? EAGAIN : errno);
    }
    into.peer_ = SocketAddress(reinterpret_cast<sockaddr*>(&peer), length);
    into.peerText_ = into.peer_.AddressText();
    if (!into.Attach(fd, Role::Stream)) {
        return Fail(into.LastError());
    }
    return true;
}

bool TcpSocket::StartConnect(const SocketAddress& peer) {
    if (fd_ >= 0 || peer.Empty()) {
        return Fail(EINVAL);
    }
    int fd = socket(peer.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Fail(errno);
    }
    peer_ = peer;
    peerText_ = peer_.AddressText();
    if (connect(fd, peer.Get(), peer.Length()) == 0) {
        // Done at once (loopback may be that quick): reported like a finished attempt.
        return Attach(fd, Role::Connecting);
    }
    if (errno != EINPROGRESS) {
        const int error = errno;
        close(fd);
        return Fail(error);
    }
    return Attach(fd, Role::Connecting);
}

bool TcpSocket::ListenDatagrams(const SocketAddress& local) {
    if (fd_ >= 0 || local.Empty()) {
        return Fail(EINVAL);
    }
    const int fd = DatagramSocket(local.Family(), local);
    if (fd < 0) {
        return Fail(errno);
    }
    transport_ = &DatagramTransport();
    return Attach(fd, Role::Listener);
}

int TcpSocket::ReceiveFrom(void* buffer, int length, SocketAddress* from) {
    if (fd_ < 0 || role_ != Role::Listener) {
        Fail(EINVAL);
        return -1;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t n = Uninterrupted([&] {
        return recvfrom(fd_, buffer, static_cast<size_t>(length), MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&peer), &peerLength);
    });
    if (n < 0) {
        Fail(errno == EWOULDBLOCK ? EAGAIN : errno);
        return -1;
    }
    *from = SocketAddress(reinterpret_cast<sockaddr*>(&peer), peerLength);
    return static_cast<int>(n);
}

bool TcpSocket::JoinDatagrams(const SocketAddress& local, const SocketAddress& peer) {
    if (fd_ >= 0 || local.Empty() || peer.Empty()) {
        return Fail(EINVAL);
    }
    return ConnectDatagrams(local.Family(), local, peer, Role::Stream);
}

// Connected at once; the report of its room tells OnConnect, as a TCP attempt's does.
bool TcpSocket::StartDatagrams(const SocketAddress& peer) {
    if (fd_ >= 0 || peer.Empty()) {
        return Fail(EINVAL);
    }
    return ConnectDatagrams(peer.Family(), SocketAddress(), peer, Role::Connecting);
}

// A datagram socket bound to `local` (any address when empty) that takes only `peer`'s.
bool TcpSocket::ConnectDatagrams(int family, const SocketAddress& local, const SocketAddress& peer,
                                 Role role) {
    const int fd = DatagramSocket(family, local);
    if (fd < 0) {
        return Fail(errno);
    }
    if (connect(fd, peer.Get(), peer.Length()) < 0) {
        const int error = errno;
        close(fd);
        return Fail(error);
    }
    peer_ = peer;
    peerText_ = peer_.AddressText();
    transport_ = &DatagramTransport();
    streamError_ = 0;
    return Attach(fd, role);
}

bool TcpSocket::AttachDevice(FileDescriptor fd, std::string name) {
    if (fd_ >= 0 || !fd.IsOpen()) {
        return Fail(EINVAL);
    }
    peer_ = SocketAddress();
    peerText_ = std::move(name);
    transport_ = &SerialTransport();
    streamError_ = 0;
    // Attach owns the descriptor from here, and closes it when the reactor cannot watch it.
    return Attach(fd.Release(), Role::Stream);
}

// A stream's read or write is told the same way whether a socket or a device made it.
int TcpSocket::Received(ssize_t n, int error) {
    if (n < 0) {
        error = error == EWOULDBLOCK ? EAGAIN : error;
        if (error != EAGAIN && !transport_->Datagrams()) {
            streamError_ = error;
        }
        Fail(error);
        return -1;
    }
    return static_cast<int>(n);
}

int TcpSocket::Sent(ssize_t n, int error) {
    if (n < 0) {
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return 0;
        }
        if (!transport_->Datagrams()) {
            streamError_ = error;
        }
        Fail(error);
        return -1;
    }
    return static_cast<int>(n);
}

int TcpSocket::Receive(void* buffer, int length) {
    if (fd_ < 0) {
        Fail(ENOTSOCK);
        return -1;
    }
    if (tls_) {
        return ReceiveTls(static_cast<char*>(buffer), length);
    }
    if (telnet_) {
        return ReceiveTelnet(static_cast<char*>(buffer), length);
    }
    const ssize_t n =
        Uninterrupted([&] { return transport_->Read(fd_, buffer, static_cast<size_t>(length)); });
    return Received(n, errno);
}

int TcpSocket::Send(const void* data, int length) {
    if (fd_ < 0) {
        Fail(ENOTSOCK);
        return -1;
    }
    if (tls_) {
        return SendTls(static_cast<const char*>(data), length);
    }
    if (telnet_) {
        return SendTelnet(static_cast<const char*>(data), length);
    }
    if (length > kLargestDatagram && transport_->Datagrams()) {
        Fail(EMSGSIZE);
        return -1;
    }
    const ssize_t n =
        Uninterrupted([&] { return transport_->Write(fd_, data, static_cast<size_t>(length)); });
    return Sent(n, errno);
}

// Records one after another while a whole one fits; the session's end waits for its own
// report after the bytes before it.
int TcpSocket::ReceiveTls(char* buffer, int length) {
    if (tlsState_ != TlsState::Ready) {
        Fail(tlsState_ == TlsState::Handshaking ? EAGAIN : ENOTCONN);
        return tlsState_ == TlsState::Ended ? 0 : -1;
    }
    int total = 0;
    do {
        const int n = tls_->Read(buffer + total, length - total);
        if (n > 0) {
            total += n;
            continue;
        }
        if (n == 0 || tls_->Failed()) {
            tlsState_ = TlsState::Ended;
            UpdateWatch();
        }
        break;
    } while (length - total >= kLargestTlsRecord);
    if (total > 0) {
        return total;
    }
    if (tlsState_ == TlsState::Ended) {
        if (tls_->Failed()) {
            Fail(EPROTO);
            return -1;
        }
        return 0;
    }
    Fail(EAGAIN);
    return -1;
}

// The session seals the block into records and sends them in one call; what the system
// did not take stays in the session, and the caller offers the same bytes again from where
// this call stopped.
int TcpSocket::SendTls(const char* data, int length) {
    if (tlsState_ != TlsState::Ready) {
        Fail(ENOTCONN);
        return -1;
    }
    const int sent = tls_->Send(data, length);
    if (sent < 0) {
        Fail(EPROTO);
    }
    return sent;
}

// No more raw bytes are read than the payload may fill: escaping only ever shrinks them. A
// read that held only the session's commands reads on, so that 0 stays the end of stream.
int TcpSocket::ReceiveTelnet(char* buffer, int length) {
    if (telnet_->Failed()) {
        Fail(EPROTO);
        return -1;
    }
    std::string payload;
    while (payload.empty()) {
        telnetRaw_.resize(static_cast<std::size_t>(length));
        const ssize_t n = Uninterrupted(
            [&] { return transport_->Read(fd_, telnetRaw_.data(), telnetRaw_.size()); });
        const int read = Received(n, errno);
        if (read <= 0) {
            return read;
        }
        telnet_->Take(telnetRaw_.data(), static_cast<std::size_t>(read), &payload);
        if (telnet_->Failed()) {
            Fail(EPROTO);
            return -1;
        }
        if (!telnet_->Outgoing().empty() && !FlushTelnet()) {
            return -1;
        }
    }
    payload.copy(buffer, payload.size());
    return static_cast<int>(payload.size());
}

// The payload's bytes the system took whole count as sent; an IAC whose second half it did
// not take counts too, its half kept as the session's own to go first next time.
int TcpSocket::SendTelnet(const char* data, int length) {
    if (!FlushTelnet()) {
        return -1;
    }
    if (!telnet_->Outgoing().empty()) {
        return 0;
    }
    telnetRaw_.clear();
    telnet_->Escape(data, static_cast<std::size_t>(length), &telnetRaw_);
    const ssize_t n =
        Uninterrupted([&] { return transport_->Write(fd_, telnetRaw_.data(), telnetRaw_.size()); });
    const int wrote = Sent(n, errno);
    if (wrote <= 0) {
        return wrote;
    }
    int taken = 0;
    std::size_t at = 0;
    const auto written = static_cast<std::size_t>(wrote);
    while (taken < length && at < written) {
        const std::size_t width = static_cast<unsigned char>(data[taken]) == 0xff ? 2 : 1;
        if (at + width > written) {
            telnet_->Outgoing().push_back('\xff');
            UpdateWatch();
        }
        at += width;
        ++taken;
    }
    return taken;
}

bool TcpSocket::FlushTelnet() {
    std::string& outgoing = telnet_->Outgoing();
    if (outgoing.empty()) {
        return true;
    }
    while (!outgoing.empty()) {
        const ssize_t n =
            Uninterrupted([&] { return transport_->Write(fd_, outgoing.data(), outgoing.size()); });
        const int wrote = Sent(n, errno);
        if (wrote < 0) {
            return false;
        }
        if (wrote == 0) {
            break;
        }
        outgoing.erase(0, static_cast<std::size_t>(wrote));
    }
    UpdateWatch();
    return true;
}

bool TcpSocket::StartTelnet(const SerialLine& line) {
    return BeginTelnet(std::make_unique<TelnetSession>(line));
}

bool TcpSocket::ServeTelnet(ComPortServer server) {
    return BeginTelnet(std::make_unique<TelnetSession>(std::move(server)));
}

bool TcpSocket::BeginTelnet(std::unique_ptr<TelnetSession> session) {
    if (fd_ < 0 || role_ != Role::Stream || tls_ || telnet_ || !transport_->ToPeer()) {
        return Fail(EINVAL);
    }
    telnet_ = std::move(session);
    if (telnet_->Failed()) {
        return Fail(EPROTO);
    }
    return FlushTelnet();
}

bool TcpSocket::StartTls(std::shared_ptr<const TlsContext> context, const std::string& hostName) {
    if (fd_ < 0 || role_ != Role::Stream || tls_ || !transport_->ToPeer()) {
        return Fail(EINVAL);
    }
    tls_ = std::make_unique<TlsSession>(std::move(context), fd_, hostName);
    tlsState_ = TlsState::Handshaking;
    if (tls_->Failed()) {
        return Fail(EPROTO);
    }
    // A client speaks first; a server waits for the client's hello.
    UpdateWatch();
    return true;
}

void TcpSocket::SetReading(bool reading) {
    if (reading_ != reading) {
        reading_ = reading;
        UpdateWatch();
    }
}

void TcpSocket::SetWriting(bool writing) {
    if (writing_ != writing) {
        writing_ = writing;
        UpdateWatch();
    }
}

// A stream hears of readability while it reads, of room while it writes, and of hang-ups
// after its peer's end of stream. A paused socket hears only of hang-ups, so that a reset
// ends it at once; its peer's orderly close waits (with its last bytes) until reading is on
// again, and so does a hang-up without an error, out of the set meanwhile. A paused device
// hears nothing.
void TcpSocket::UpdateWatch() {
    if (key_ == 0 || closeReported_) {
        return;
    }
    if (role_ == Role::Listener) {
        const std::uint32_t events = reading_ ? std::uint32_t{EPOLLIN} : 0;
        if (!reactor_.Modify(key_, events, reading_)) {
            WatchFailed(errno);
        }
        return;
    }
    if (role_ != Role::Stream) {
        return;
    }
    std::uint32_t events = 0;
    if (tlsState_ == TlsState::Handshaking) {
        events = tls_->Wanting() == TlsSession::Step::WantWrite ? EPOLLOUT : kReadEvents;
        if (!reactor_.Modify(key_, events, true)) {
            WatchFailed(errno);
        }
        return;
    }
    if (tlsState_ == TlsState::Ended) {
        events = EPOLLOUT;  // a report at once, for the session's end
    }
    if (reading_ && !endOfStream_) {
        events |= kReadEvents;
    }
    if (writing_ || (telnet_ && !telnet_->Outgoing().empty())) {
        events |= EPOLLOUT;
    }
    if (reading_) {
        hangUpWaits_ = false;
    }
    const bool inSet = events != 0 || (endOfStream_ && reading_) ||
                       (!reading_ && transport_->ToPeer() && !hangUpWaits_);
    if (!reactor_.Modify(key_, events, inSet)) {
        WatchFailed(errno);
    }
}

// A socket the reactor can no longer watch is reported closed, so its owner frees it
// through the usual path instead of never hearing of it again.
void TcpSocket::WatchFailed(int error) {
    reactor_.Unwatch(key_);
    key_ = 0;
    if (closeReported_) {
        return;  // the owner knows already
    }
    lastError_ = error;
    closeReported_ = true;
    events_.OnClose(error);
}

int TcpSocket::UnacknowledgedBytes() const {
    int queued = 0;
    if (fd_ < 0 || ioctl(fd_, SIOCOUTQ, &queued) < 0) {
        return -1;
    }
    return queued;
}

bool TcpSocket::ShutdownSending() {
    if (fd_ < 0 || !transport_->ToPeer()) {
        return Fail(ENOTSOCK);
    }
    if (tls_) {
        tls_->Close();
    }
    if (shutdown(fd_, SHUT_WR) < 0) {
        return Fail(errno);
    }
    return true;
}

const SocketAddress& TcpSocket::Local() {
    if (local_.Empty() && fd_ >= 0) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            local_ = SocketAddress(reinterpret_cast<sockaddr*>(&local), length);
        }
    }
    return local_;
}

int TcpSocket::LocalPort() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) < 0) {
        return -1;
    }
    return SocketAddress(reinterpret_cast<sockaddr*>(&local), length).Port();
}

void TcpSocket::Release() {
    tls_.reset();
    telnet_.reset();
    tlsState_ = TlsState::None;
    if (key_ != 0) {
        reactor_.Unwatch(key_);
        key_ = 0;
    }
    fd_ = -1;
    role_ = Role::None;
    transport_ = &SocketTransport();
}

void TcpSocket::Close() {
    if (fd_ < 0) {
        return;
    }
    const int fd = fd_;
    Release();
    close(fd);
}

void TcpSocket::CloseInOrder(LingeringCloses& lingering) {
    if (fd_ < 0) {
        return;
    }
    // A device has no sending side to shut, and no peer to hear out.
    if (role_ != Role::Stream || !transport_->ToPeer()) {
        Close();
        return;
    }
    if (tls_ && tlsState_ == TlsState::Ready) {
        tls_->Close();
    }
    if (telnet_) {
        FlushTelnet();  // the session's last bytes (half an IAC) where the system takes them
    }
    const int fd = fd_;
    Release();
    shutdown(fd, SHUT_WR);  // a socket already shut or reset needs no more
    lingering.Take(fd);
}

bool TcpSocket::SendWritesAtOnce() {
    if (fd_ < 0 || !transport_->ToPeer() || transport_->Datagrams()) return false;
    const int on = 1;
    if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

bool TcpSocket::HoldsWrites() const {
    return fd_ >= 0 && transport_->ToPeer() && !transport_->Datagrams() && !tls_ && !telnet_;
}

int TcpSocket::SendMore(const void* data, int length) {
    if (!HoldsWrites()) {
        return Send(data, length);
    }
    const ssize_t n = Uninterrupted([&] {
        return send(fd_, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
    });
    return Sent(n, errno);
}

bool TcpSocket::PushWrites() {
    return SendWritesAtOnce();
}

void TcpSocket::Reset() {
    if (fd_ < 0) {
        return;
    }
    if (!transport_->ToPeer()) {
        Close();
        return;
    }
    linger immediate{1, 0};
    if (setsockopt(fd_, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate) < 0) {
        // The close below is then an orderly one; the socket goes all the same.
        lastError_ = errno;
    }
    Close();
}

void TcpSocket::HandleEvents(std::uint32_t events) {
    if (fd_ < 0) {
        return;
    }
    switch (role_) {
        case Role::Listener:
            events_.OnAccept();
            return;
        case Role::Connecting: {
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
                error = errno;
            }
            if (error == 0) {
                role_ = Role::Stream;
                UpdateWatch();
            } else {
                // The owner may try another address with this same socket object.
                Close();
                lastError_ = error;
            }
            events_.OnConnect(error);
            return;
        }
        case Role::Stream:
            HandleStreamEvents(events);
            return;
        case Role::None:
            return;
    }
}

// A report leads to one call of the owner, which may close this socket; one that says both
// writable and readable, to one of each.
void TcpSocket::HandleStreamEvents(std::uint32_t events) {
    if (transport_->Datagrams()) {
        HandleDatagramEvents(events);
        return;
    }
    if (tlsState_ == TlsState::Handshaking || tlsState_ == TlsState::Ended) {
        HandleTlsEvents();
        return;
    }
    // The session's own bytes go whenever there is room; a failure is the next send's.
    if (telnet_ && !telnet_->Outgoing().empty() && (events & EPOLLOUT) != 0) {
        FlushTelnet();
        if (!writing_ && (events & ~std::uint32_t{EPOLLOUT}) == 0) {
            return;
        }
    }
    if ((events & EPOLLOUT) != 0 && writing_) {
        events_.OnWritable();
        // Readable in the same report: served now, not after another wait. A hang-up it
        // also says comes again with the next report, after the bytes.
        if (fd_ >= 0 && role_ == Role::Stream && reading_ && (events & EPOLLIN) != 0 &&
            (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) {
            events_.OnReceive();
        }
        return;
    }
    if (!reading_) {
        // Only a hang-up reaches a paused socket (a readability report may still be one
        // fetched before the pause). One that writes: its next send tells the owner.
        if ((events & (EPOLLHUP | EPOLLERR)) == 0) {
            return;
        }
        if (writing_) {
            events_.OnWritable();
            return;
        }
        HandlePausedHangUp();
        return;
    }
    // Readable with the peer still there: bytes are waiting.
    if ((events & EPOLLIN) != 0 && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) {
        events_.OnReceive();
        return;
    }
    // Bytes that arrived before a close or a reset are offered first, so none is lost.
    int waiting = 0;
    if (!endOfStream_ && ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) {
        events_.OnReceive();
        return;
    }
    if (const int hangUp = transport_->HangUpError(streamError_); hangUp != 0) {
        // A device's hang-up: unplugged, or the far side of a pty closed.
        closeReported_ = true;
        reactor_.Modify(key_, 0, false);
        lastError_ = hangUp;
        events_.OnClose(lastError_);
        return;
    }
    // Every event without plain readability is a hang-up, a reset or an error.
    const int error = StreamError();
    // The peer finished sending without a reset or an error: it may still be reading.
    if (reportEndOfStream_ && !endOfStream_ && error == 0 && (events & EPOLLERR) == 0 &&
        (events & EPOLLRDHUP) != 0) {
        endOfStream_ = true;
        UpdateWatch();
        events_.OnEndOfStream();
        return;
    }
    if (endOfStream_ && (events & (EPOLLHUP | EPOLLERR)) == 0) {
        return;  // nothing new since the end of stream
    }
    closeReported_ = true;
    reactor_.Modify(key_, 0, false);  // reported once
    events_.OnClose(error);
}

// A datagram socket never closes of itself: an error the system reports (an ICMP
// unreachable) is the next read's, which the owner hears through OnReceive; paused, it is
// fetched and kept, so that the report does not come again and again.
void TcpSocket::HandleDatagramEvents(std::uint32_t events) {
    if ((events & EPOLLOUT) != 0 && writing_) {
        events_.OnWritable();
        if (fd_ < 0 || role_ != Role::Stream) {
            return;
        }
    }
    if ((events & (EPOLLIN | EPOLLERR)) == 0) {
        return;
    }
    if (reading_) {
        events_.OnReceive();
        return;
    }
    if ((events & EPOLLERR) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
            lastError_ = error;
        }
    }
}

// The reset or error the socket reports, or the one a receive or a send already fetched,
// which is no longer pending in the socket: without it a reset would pass for an orderly end.
int TcpSocket::StreamError() const {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
        error = errno;
    }
    return error != 0 ? error : streamError_;
}

// A reset or an error while reading is off is told at once: the peer is gone. Bytes it sent
// before it are still the owner's to relay (unless it said otherwise), so with some unread
// the close waits for reading, as a hang-up without an error does (an orderly close after
// both ends finished).
void TcpSocket::HandlePausedHangUp() {
    const int error = StreamError();
    streamError_ = error;  // the system reports it only once
    int waiting = 0;
    if (error == 0 ||
        (offerUnreadBeforeReset_ && ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0)) {
        hangUpWaits_ = true;
        UpdateWatch();
        return;
    }
    lastError_ = error;
    closeReported_ = true;
    reactor_.Modify(key_, 0, false);  // reported once
    events_.OnClose(error);
}

void TcpSocket::HandleTlsEvents() {
    if (tlsState_ == TlsState::Handshaking) {
        const TlsSession::Step step = tls_->Handshake();
        if (step == TlsSession::Step::WantRead || step == TlsSession::Step::WantWrite) {
            UpdateWatch();
            return;
        }
        const bool done = step == TlsSession::Step::Done;
        if (done) {
            tlsState_ = TlsState::Ready;
            UpdateWatch();
        } else {
            tlsState_ = TlsState::Ended;
            reactor_.Modify(key_, 0, false);  // the owner closes it
        }
        events_.OnTlsReady(done);
        return;
    }
    // The session ended: like a peer's end of stream, or a close when it failed.
    if (reportEndOfStream_ && !endOfStream_ && !tls_->Failed()) {
        endOfStream_ = true;
        tlsState_ = TlsState::Ready;  // sending may go on until the partner ends too
        UpdateWatch();
        events_.OnEndOfStream();
        return;
    }
    if (closeReported_) {
        return;
    }
    closeReported_ = true;
    reactor_.Modify(key_, 0, false);
    events_.OnClose(tls_->Failed() ? EPROTO : 0);
}

}  // namespace kavrel
