#include "app/ConnectionGuard.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/Uninterrupted.h"

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;

// epoll keys: the wake-up and the listener; a held connection's two sockets are 2·id and
// 2·id + 1 (ids start at 1).
constexpr std::uint64_t kWakeKey = 0;
constexpr std::uint64_t kListenerKey = 1;
constexpr std::uint32_t kIn = EPOLLIN;
constexpr std::uint32_t kOut = EPOLLOUT;
// What waits in each direction of a pair passed on before its reading stops.
constexpr std::size_t kPairBuffer = 65536;
// After the last stop, how long answers already on their way may still reach their peers.
constexpr std::chrono::milliseconds kLastAnswers{200};
// How long accepting pauses when the system has no descriptor to spare and nothing can
// be closed for one.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Whether the head has ended within `bytes`: a blank line, with or without carriage
// returns (civetweb takes both). `scanned` keeps the search from going over old bytes.
bool HeadEnds(const std::string& bytes, std::size_t& scanned) {
    const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
    scanned = bytes.size();
    return bytes.find("\r\n\r\n", from) != std::string::npos ||
           bytes.find("\n\n", from) != std::string::npos;
}

// Small writes go at once: a relay of its own must not add Nagle's wait to the answers.
void SendAtOnce(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool Again(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A write refused only when the counter is far beyond anything unread: awake already.
void Wake(int eventFd) {
    const std::uint64_t one = 1;
    (void)!write(eventFd, &one, sizeof one);
}

}  // namespace

struct ConnectionGuard::Held {
    FileDescriptor client{-1};
    FileDescriptor server{-1};
    std::string peer;
    Clock::time_point accepted;
    Clock::time_point moved;  // the last byte either way
    bool passedOn = false;
    bool connecting = false;
    bool clientEnded = false;    // the client's sending has ended
    bool serverShut = false;     // ours toward the server has, in turn
    bool serverRefuses = false;  // the server takes no more
    bool serverEnded = false;    // the server's answer has ended
    int serverSidePort = 0;
    std::size_t scanned = 0;
    std::string toServer;  // the head, then the body
    std::string toClient;
    std::uint32_t clientMask = 0;  // 0: not in the set
    std::uint32_t serverMask = 0;
};

std::unique_ptr<ConnectionGuard> ConnectionGuard::Listen(const SocketAddress& address,
                                                         const Limits& limits, std::string& error) {
    FileDescriptor listener(
        socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    SocketAddress bound = address;
    socklen_t length = bound.Length();
    // As the HTTP server bound it before: a restart does not wait for old connections.
    if (!listener.IsOpen() ||
        setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener.Get(), address.Get(), address.Length()) != 0 ||
        listen(listener.Get(), SOMAXCONN) != 0 ||
        getsockname(listener.Get(), bound.Get(), &length) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<ConnectionGuard>(
        new ConnectionGuard(std::move(listener), bound.Port(), limits));
}

ConnectionGuard::ConnectionGuard(FileDescriptor listener, int port, const Limits& limits)
    : limits_(limits), listener_(std::move(listener)), port_(port) {}

ConnectionGuard::~ConnectionGuard() {
    BeginStop();
    stop_ = Stop::Ending;
    if (thread_.joinable()) {
        Wake(wake_.Get());
        thread_.join();
    }
}

bool ConnectionGuard::Start(int serverPort, std::string& error) {
    serverPort_ = serverPort;
    epoll_ = FileDescriptor(epoll_create1(EPOLL_CLOEXEC));
    wake_ = FileDescriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event wake{EPOLLIN, {.u64 = kWakeKey}};
    epoll_event listener{EPOLLIN, {.u64 = kListenerKey}};
    if (!epoll_.IsOpen() || !wake_.IsOpen() ||
        epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &wake) != 0 ||
        epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listener_.Get(), &listener) != 0) {
        error = std::strerror(errno);
        return false;
    }
    try {
        thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error& e) {
        error = std::strerror(e.code().value());
        return false;
    }
    return true;
}

void ConnectionGuard::BeginStop() {
    Stop expected = Stop::Running;
    if (stop_.compare_exchange_strong(expected, Stop::Closing) && thread_.joinable()) {
        Wake(wake_.Get());
    }
}

std::string ConnectionGuard::PeerOf(int serverSidePort) const {
    const std::lock_guard<std::mutex> hold(peersMutex_);
    const auto found = peers_.find(serverSidePort);
    return found != peers_.end() ? found->second : std::string();
}

void ConnectionGuard::Serve() {
    bool accepting = true;
    Clock::time_point lastAnswersBy = Clock::time_point::max();
    for (;;) {
        const Stop stop = stop_.load();
        if (stop != Stop::Running && accepting) {
            // No more newcomers; those still sending their heads go with the listener.
            accepting = false;
            listener_.Close();
            std::vector<std::uint64_t> waiting;
            for (const auto& [id, held] : held_) {
                if (!held->passedOn) waiting.push_back(id);
            }
            for (const std::uint64_t id : waiting) Drop(id);
        }
        if (stop == Stop::Ending && lastAnswersBy == Clock::time_point::max()) {
            lastAnswersBy = Clock::now() + kLastAnswers;
        }
        if (stop == Stop::Ending && (held_.empty() || Clock::now() >= lastAnswersBy)) break;
        if (accepting && paused_ && Clock::now() >= resumeAt_) {
            epoll_event listener{EPOLLIN, {.u64 = kListenerKey}};
            paused_ = epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listener_.Get(), &listener) != 0;
            if (paused_) resumeAt_ = Clock::now() + kAcceptPause;
        }
        int waitMs = WaitMs();
        if (stop == Stop::Ending) waitMs = std::min(waitMs < 0 ? 10 : waitMs, 10);
        epoll_event events[64];
        const int count =
            Uninterrupted([&] { return epoll_wait(epoll_.Get(), events, 64, waitMs); });
        if (count < 0) break;  // only for a broken set, which nothing here can mend
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == kWakeKey) {
                std::uint64_t value = 0;
                (void)!read(wake_.Get(), &value, sizeof value);  // EAGAIN: already taken
            } else if (key == kListenerKey) {
                if (accepting) Accept();
            } else {
                const std::uint64_t id = key / 2;
                const auto found = held_.find(id);
                if (found == held_.end()) continue;  // dropped earlier in this round
                Held& held = *found->second;
                const bool fromServer = key % 2 == 1;
                if (!Relay(held, fromServer ? 0 : events[i].events,
                           fromServer ? events[i].events : 0) ||
                    !Watch(id, held)) {
                    Drop(id);
                }
            }
        }
        DropOverdue();
    }
    std::vector<std::uint64_t> all;
    for (const auto& entry : held_) all.push_back(entry.first);
    for (const std::uint64_t id : all) Drop(id);
}

void ConnectionGuard::Accept() {
    for (;;) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const int fd = accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&from), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) continue;
            if (Again(error)) return;
            // Out of descriptors or memory: one waiting connection gives its place, or
            // accepting pauses a moment rather than spin on a listener that stays ready.
            if (!DropOldestWaiting(nullptr) &&
                epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listener_.Get(), nullptr) == 0) {
                paused_ = true;
                resumeAt_ = Clock::now() + kAcceptPause;
            }
            return;
        }
        FileDescriptor client(fd);
        const std::string peer =
            SocketAddress(reinterpret_cast<const sockaddr*>(&from), length).AddressText();
        if (!MakeRoom(peer)) continue;  // every place is a request being answered
        SendAtOnce(fd);
        auto held = std::make_unique<Held>();
        held->client = std::move(client);
        held->peer = peer;
        held->accepted = held->moved = Clock::now();
        const std::uint64_t id = nextId_++;
        Held& added = *held;
        held_.emplace(id, std::move(held));
        if (!Watch(id, added)) Drop(id);
    }
}

bool ConnectionGuard::MakeRoom(const std::string& peer) {
    const auto fromPeer = std::count_if(
        held_.begin(), held_.end(), [&](const auto& entry) { return entry.second->peer == peer; });
    if (fromPeer >= limits_.perPeer) return DropOldestWaiting(&peer);
    if (held_.size() >= static_cast<std::size_t>(limits_.total)) return DropOldestWaiting(nullptr);
    return true;
}

bool ConnectionGuard::DropOldestWaiting(const std::string* peer) {
    for (const auto& [id, held] : held_) {
        if (!held->passedOn && (peer == nullptr || held->peer == *peer)) {
            Drop(id);
            return true;
        }
    }
    return false;
}

bool ConnectionGuard::PassOn(Held& held) {
    FileDescriptor server(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!server.IsOpen()) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = Uninterrupted(
        [&] { return connect(server.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to); });
    if (connected != 0 && errno != EINPROGRESS) return false;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(server.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    SendAtOnce(server.Get());
    // Known before the server can see a byte of the head.
    held.serverSidePort = ntohs(local.sin_port);
    {
        const std::lock_guard<std::mutex> hold(peersMutex_);
        peers_[held.serverSidePort] = held.peer;
    }
    held.server = std::move(server);
    held.passedOn = true;
    held.connecting = connected != 0;
    held.moved = Clock::now();
    return true;
}

bool ConnectionGuard::Relay(Held& held, std::uint32_t clientEvents, std::uint32_t serverEvents) {
    char buffer[16384];
    // Reads from `fd` into `into` while there is room; false once the sending has ended
    // (or broken: `broken` says so).
    const auto take = [&](int fd, std::string& into, std::size_t room, bool& broken) {
        while (into.size() < room) {
            const ssize_t n = Uninterrupted(
                [&] { return recv(fd, buffer, std::min(sizeof buffer, room - into.size()), 0); });
            if (n > 0) {
                into.append(buffer, static_cast<std::size_t>(n));
                held.moved = Clock::now();
                continue;
            }
            const bool waiting = n < 0 && Again(errno);
            broken = n < 0 && !waiting;
            return waiting;
        }
        return true;
    };
    // Writes what it can of `from`; false when the other side is gone.
    const auto give = [&](int fd, std::string& from) {
        while (!from.empty()) {
            const ssize_t n =
                Uninterrupted([&] { return send(fd, from.data(), from.size(), MSG_NOSIGNAL); });
            if (n < 0) return Again(errno);
            from.erase(0, static_cast<std::size_t>(n));
            held.moved = Clock::now();
        }
        return true;
    };
    bool broken = false;
    if (!held.passedOn) {
        if (clientEvents == 0) return true;
        const bool open = take(held.client.Get(), held.toServer, kLargestHead, broken);
        if (broken) return false;
        // One as long as the server's limit is passed on all the same, for its own answer.
        const bool whole =
            HeadEnds(held.toServer, held.scanned) || held.toServer.size() >= kLargestHead;
        if (!whole) return open;  // a peer gone before its head was whole is dropped
        held.clientEnded = !open;
        return PassOn(held);
    }
    if (held.connecting) {
        if (serverEvents == 0) return true;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(held.server.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            return false;
        }
        held.connecting = false;
    }
    if ((clientEvents & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !held.clientEnded) {
        held.clientEnded = !take(held.client.Get(), held.toServer, kPairBuffer, broken);
        if (broken) return false;
    }
    if ((serverEvents & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !held.serverEnded) {
        // A server that broke off has still answered what came before.
        held.serverEnded = !take(held.server.Get(), held.toClient, kPairBuffer, broken);
    }
    if (!held.serverRefuses) {
        // One that takes no more (it answered without reading a body, say) has its answer
        // read all the same.
        held.serverRefuses = !give(held.server.Get(), held.toServer);
        if (!held.serverRefuses && held.clientEnded && held.toServer.empty() && !held.serverShut) {
            held.serverShut = true;
            shutdown(held.server.Get(), SHUT_WR);
        }
    }
    if (held.serverRefuses) held.toServer.clear();
    if (!give(held.client.Get(), held.toClient)) return false;
    if (held.serverEnded) {
        // civetweb closes after each answer: the pair ends when it has reached the peer.
        held.toServer.clear();
        if (held.toClient.empty()) return false;
        if (held.server.IsOpen()) {
            if (held.serverMask != 0) {
                epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, held.server.Get(), nullptr);
                held.serverMask = 0;
            }
            held.server.Close();
        }
    }
    return true;
}

bool ConnectionGuard::Watch(std::uint64_t id, Held& held) {
    const auto apply = [&](int fd, std::uint64_t key, std::uint32_t wanted, std::uint32_t& mask) {
        if (wanted == mask) return true;
        epoll_event event{wanted, {.u64 = key}};
        // A socket that wants nothing leaves the set, or its hang-up would wake every wait.
        const int op = wanted == 0 ? EPOLL_CTL_DEL : mask == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        if (epoll_ctl(epoll_.Get(), op, fd, &event) != 0) return false;
        mask = wanted;
        return true;
    };
    std::uint32_t client = kIn;
    // Nothing is read from the peer while the server's connection is being made.
    if (held.connecting) {
        client = 0;
    } else if (held.passedOn) {
        client = (!held.clientEnded && held.toServer.size() < kPairBuffer ? kIn : 0u) |
                 (!held.toClient.empty() ? kOut : 0u);
    }
    if (!apply(held.client.Get(), 2 * id, client, held.clientMask)) return false;
    if (!held.server.IsOpen()) return true;
    const std::uint32_t server =
        held.connecting ? kOut
                        : (!held.serverEnded && held.toClient.size() < kPairBuffer ? kIn : 0u) |
                              (!held.toServer.empty() ? kOut : 0u);
    return apply(held.server.Get(), 2 * id + 1, server, held.serverMask);
}

void ConnectionGuard::Drop(std::uint64_t id) {
    const auto found = held_.find(id);
    if (found == held_.end()) return;
    if (found->second->serverSidePort != 0) {
        const std::lock_guard<std::mutex> hold(peersMutex_);
        peers_.erase(found->second->serverSidePort);
    }
    // Closing takes the sockets out of the set.
    held_.erase(found);
}

int ConnectionGuard::WaitMs() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& entry : held_) {
        const Held& held = *entry.second;
        next = std::min(
            next, held.passedOn ? held.moved + limits_.stalled : held.accepted + limits_.head);
    }
    if (paused_) next = std::min(next, resumeAt_);
    if (next == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

void ConnectionGuard::DropOverdue() {
    const Clock::time_point now = Clock::now();
    std::vector<std::uint64_t> overdue;
    for (const auto& [id, held] : held_) {
        if (held->passedOn ? now - held->moved >= limits_.stalled
                           : now - held->accepted >= limits_.head) {
            overdue.push_back(id);
        }
    }
    for (const std::uint64_t id : overdue) Drop(id);
}

}  // namespace kavrel
