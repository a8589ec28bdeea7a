#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Reactor.h"

namespace kavrel {
namespace {

constexpr std::uint32_t kStreamEvents = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kListenEvents = EPOLLIN;

// All local addresses at the low 16 bits of `port`; Create may put one local address in
// its place, and Connect the peer's.
sockaddr_in AnyAddress(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
    return sa;
}

// A dotted address first (as inet_addr takes it), then a host-name look-up.
bool Resolve(const std::string& host, in_addr* out) {
    if (inet_aton(host.c_str(), out) != 0) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// Runs one system call again for as long as a signal interrupts it.
template <typename Call>
ssize_t Uninterrupted(Call call) {
    ssize_t result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

TcpSocket::TcpSocket(Reactor& reactor) : reactor_(reactor), id_(reactor.NewId()) {}

TcpSocket::~TcpSocket() {
    Close();
}

bool TcpSocket::Fail(int error) {
    lastError_ = error;
    errno = error;
    return false;
}

bool TcpSocket::EnterBlocking() {
    if (blocking_) {
        return Fail(EINPROGRESS);
    }
    blocking_ = true;
    reactor_.EnterBlocking();
    return true;
}

void TcpSocket::LeaveBlocking() {
    blocking_ = false;
    reactor_.LeaveBlocking();
}

void TcpSocket::StartStallPeriod(StallWatch& watch) {
    watch.end = std::chrono::steady_clock::now() + watch.limit;
    int queued = 0;
    watch.queued = ioctl(fd_, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// At the end of a period: stalled unless the peer acknowledged bytes meanwhile (the queue
// shrank), which starts another period.
bool TcpSocket::Stalled(StallWatch& watch) {
    if (std::chrono::steady_clock::now() < watch.end) {
        return false;
    }
    int queued = 0;
    if (watch.queued >= 0 && ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued < watch.queued) {
        StartStallPeriod(watch);
        return false;
    }
    return true;
}

// Waits on this socket alone; everything else stays queued in the reactor. The hook may
// cancel the wait (a user's command), so the cancel is checked after each slice. A send's
// wait ends with ETIMEDOUT once its peer has taken nothing for the stall limit.
bool TcpSocket::WaitFor(short events, StallWatch* stall) {
    pollfd pfd{fd_, events, 0};
    for (;;) {
        if (reactor_.WaitsCancelled()) {
            return Fail(ECANCELED);
        }
        auto slice = Reactor::kBlockedSlice;
        if (stall != nullptr) {
            if (stall->end == std::chrono::steady_clock::time_point{}) {
                StartStallPeriod(*stall);
            } else if (Stalled(*stall)) {
                sendStalled_ = true;
                return Fail(ETIMEDOUT);
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                stall->end - std::chrono::steady_clock::now());
            slice = std::clamp(left, std::chrono::milliseconds(1), slice);
        }
        int rc = poll(&pfd, 1, static_cast<int>(slice.count()));
        if (rc > 0) {
            return true;
        }
        if (rc == 0) {
            reactor_.WhileBlocked();
            continue;
        }
        if (errno != EINTR) {
            return Fail(errno);
        }
    }
}

// Runs one system call until it succeeds or fails for good, waiting on this socket alone
// while the system would make it block. Returns its result, or -1 with LastError() set.
template <typename Call>
long TcpSocket::Retry(short events, Call call, StallWatch* stall) {
    for (;;) {
        const ssize_t result = Uninterrupted(call);
        if (result >= 0) {
            return result;
        }
        const int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            Fail(err);
            return -1;
        }
        if (!WaitFor(events, stall)) {
            return -1;
        }
    }
}

bool TcpSocket::Create(int port, const std::string& host) {
    if (fd_ >= 0) {
        return Fail(EINVAL);
    }
    sockaddr_in sa = AnyAddress(port);
    if (!host.empty() && !Resolve(host, &sa.sin_addr)) {
        return Fail(EINVAL);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Fail(errno);
    }
    // Lets a server listen again at once while old connections sit in TIME_WAIT; two
    // listeners on one port still collide. Accepted sockets inherit it from the listener.
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        int err = errno;
        close(fd);
        return Fail(err);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        int err = errno;
        close(fd);
        return Fail(err);
    }
    fd_ = fd;
    role_ = Role::None;
    closeReported_ = false;
    endOfStream_ = false;
    return true;
}

bool TcpSocket::Listen(int backlog) {
    if (fd_ < 0) {
        return Fail(ENOTSOCK);
    }
    if (listen(fd_, backlog) < 0) {
        return Fail(errno);
    }
    role_ = Role::Listener;
    return Watch();
}

// A socket the reactor does not watch would never be served: that is a failure too.
bool TcpSocket::Watch() {
    key_ = reactor_.NewId();
    std::uint32_t events = role_ == Role::Listener ? kListenEvents : StreamEvents();
    if (!reactor_.Register(this, key_, fd_, events)) {
        key_ = 0;
        return Fail(errno);
    }
    return true;
}

bool TcpSocket::Attach(int fd, Role role) {
    fd_ = fd;
    role_ = role;
    closeReported_ = false;
    endOfStream_ = false;
    sentWhole_ = false;
    connectedRound_ = 0;
    peerKnown_ = false;  // a new connection: its peer is asked for afresh
    if (Watch()) {
        return true;
    }
    int error = lastError_;
    Close();
    return Fail(error);
}

// Once the peer has finished sending, its stream stays readable for good: only a reset, an
// error or the end of both directions (always reported) is news then.
std::uint32_t TcpSocket::StreamEvents() const {
    return endOfStream_ ? 0 : kStreamEvents;
}

// Watching again after a one-shot event; when the system refuses, the socket is reported
// closed, so its owner frees it through the usual path instead of never hearing of it.
void TcpSocket::Rearm(std::uint32_t events) {
    if (key_ == 0 || closeReported_) {
        return;
    }
    if (!reactor_.Rearm(key_, fd_, events)) {
        int error = errno;
        lastError_ = error;
        reactor_.Unregister(key_, fd_);
        key_ = 0;
        closeReported_ = true;
        OnClose(error);
    }
}

bool TcpSocket::Accept(TcpSocket& into) {
    if (fd_ < 0 || role_ != Role::Listener || into.fd_ >= 0) {
        return Fail(EINVAL);
    }
    if (!EnterBlocking()) {
        return false;
    }
    int fd = static_cast<int>(Retry(
        POLLIN, [&] { return accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
    bool ok = fd >= 0 && into.Attach(fd, Role::Stream);
    if (fd >= 0 && !ok) {
        Fail(into.LastError());
    }
    LeaveBlocking();
    int saved = lastError_;
    Rearm(kListenEvents);
    errno = saved;
    return ok;
}

bool TcpSocket::Connect(const std::string& host, int port) {
    if (fd_ < 0 || role_ != Role::None) {
        return Fail(EINVAL);
    }
    if (!EnterBlocking()) {
        return false;
    }
    sockaddr_in sa = AnyAddress(port);
    bool ok = false;
    if (!Resolve(host, &sa.sin_addr)) {
        Fail(EINVAL);
    } else if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        ok = true;
    } else if (errno != EINPROGRESS && errno != EINTR) {
        Fail(errno);
    } else if (WaitFor(POLLOUT)) {
        int soError = 0;
        socklen_t len = sizeof soError;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len) < 0) {
            Fail(errno);
        } else if (soError != 0) {
            Fail(soError);
        } else {
            ok = true;
        }
    }
    LeaveBlocking();
    if (ok) {
        ok = Attach(fd_, Role::Stream);
    }
    return ok;
}

bool TcpSocket::BytesWaiting(unsigned long* count) {
    if (fd_ < 0) {
        return Fail(ENOTSOCK);
    }
    int n = 0;
    if (ioctl(fd_, FIONREAD, &n) < 0) {
        return Fail(errno);
    }
    *count = static_cast<unsigned long>(n);
    return true;
}

int TcpSocket::Receive(void* buffer, int length) {
    sentWhole_ = false;
    if (fd_ < 0) {
        Fail(ENOTSOCK);
        return -1;
    }
    if (!EnterBlocking()) {
        return 0;
    }
    int result = static_cast<int>(
        Retry(POLLIN, [&] { return recv(fd_, buffer, static_cast<size_t>(length), 0); }));
    LeaveBlocking();
    int saved = errno;
    Rearm(StreamEvents());
    errno = saved;
    return result;
}

int TcpSocket::ReceiveWaiting(void* buffer, int length) {
    sentWhole_ = false;
    if (fd_ < 0) {
        Fail(ENOTSOCK);
        return -1;
    }
    const ssize_t result =
        Uninterrupted([&] { return recv(fd_, buffer, static_cast<size_t>(length), MSG_DONTWAIT); });
    const int saved = result < 0 ? errno : 0;
    if (result < 0) {
        lastError_ = saved;
        if (saved == EAGAIN || saved == EWOULDBLOCK) {
            errno = EAGAIN;
            lastError_ = EAGAIN;
            return -1;
        }
    }
    Rearm(kStreamEvents);
    errno = saved;
    return static_cast<int>(result);
}

int TcpSocket::Send(const void* data, int length, std::chrono::milliseconds stallLimit) {
    sendStalled_ = false;
    sentWhole_ = false;
    if (fd_ < 0) {
        Fail(ENOTSOCK);
        return -1;
    }
    if (!EnterBlocking()) {
        return 0;
    }
    const char* p = static_cast<const char*>(data);
    int sent = 0;
    int result = length;
    while (sent < length) {
        // Every byte the send takes starts the stall limit again.
        StallWatch watch{stallLimit};
        const bool watched = stallLimit > std::chrono::milliseconds(0);
        ssize_t n = Retry(
            POLLOUT,
            [&] { return send(fd_, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL); },
            watched ? &watch : nullptr);
        if (n < 0) {
            result = -1;
            break;
        }
        sent += static_cast<int>(n);
    }
    LeaveBlocking();
    sentWhole_ = result == length;
    return result;
}

int TcpSocket::SendWaiting(const void* data, int length) {
    sendStalled_ = false;
    sentWhole_ = false;
    if (fd_ < 0) {
        Fail(ENOTSOCK);
        return -1;
    }
    const ssize_t n = Uninterrupted(
        [&] { return send(fd_, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return 0;
        }
        Fail(error);
        return -1;
    }
    sentWhole_ = n == length;
    return static_cast<int>(n);
}

bool TcpSocket::ShutdownSending() {
    sentWhole_ = false;
    if (fd_ < 0) {
        return Fail(ENOTSOCK);
    }
    if (shutdown(fd_, SHUT_WR) < 0) {
        return Fail(errno);
    }
    return true;
}

bool TcpSocket::GetPeerName(std::string& address, unsigned& port) {
    if (fd_ < 0) {
        return Fail(ENOTSOCK);
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
        return Fail(errno);
    }
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) == nullptr) {
        return Fail(errno);
    }
    address = text;
    port = ntohs(sa.sin_port);
    peerAddress_ = address;
    peerPort_ = port;
    peerKnown_ = true;
    return true;
}

bool TcpSocket::PeerNameAfterSend(std::string& address, unsigned& port) {
    if (!sentWhole_ || !peerKnown_) {
        return GetPeerName(address, port);
    }
    address = peerAddress_;
    port = peerPort_;
    return true;
}

bool TcpSocket::PeerNameAfterReceive(std::string& address, unsigned& port) {
    if (!peerKnown_ || connectedRound_ == 0 || connectedRound_ != reactor_.Round()) {
        return GetPeerName(address, port);
    }
    address = peerAddress_;
    port = peerPort_;
    return true;
}

int TcpSocket::LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
        return -1;
    }
    return ntohs(sa.sin_port);
}

void TcpSocket::Close() {
    sentWhole_ = false;
    if (fd_ < 0) {
        return;
    }
    if (key_ != 0) {
        reactor_.Unregister(key_, fd_);
        key_ = 0;
    }
    close(fd_);
    fd_ = -1;
    role_ = Role::None;
}

void TcpSocket::Reset() {
    if (fd_ < 0) {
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
    sentWhole_ = false;
    connectedRound_ = 0;
    if (fd_ < 0) {
        return;
    }
    if (role_ == Role::Listener) {
        OnAccept(0);
        return;
    }
    // Readable with the peer still there: bytes are waiting.
    if ((events & EPOLLIN) != 0 && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) {
        connectedRound_ = reactor_.Round();
        OnReceive(0);
        return;
    }
    // Bytes that arrived before a close or a reset are offered first, so none is lost.
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) {
        OnReceive(0);
        return;
    }
    // Every event without plain readability is a hang-up, a reset or an error.
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) < 0) {
        error = errno;
    }
    // The peer finished sending without a reset or an error: it may still be reading.
    if (reportEndOfStream_ && !endOfStream_ && error == 0 && (events & EPOLLERR) == 0 &&
        (events & EPOLLRDHUP) != 0) {
        endOfStream_ = true;
        OnEndOfStream();
        Rearm(StreamEvents());
        return;
    }
    closeReported_ = true;
    OnClose(error);
}

}  // namespace kavrel
