#pragma once
// What stands between the service's HTTP servers (civetweb's threads, under the control
// interface and the metrics) and the peers that reach them. civetweb gives each connection
// a thread of its own from the moment it is accepted and waits on it for the request head,
// first come first served: a hundred peers that send half a request and wait delay every
// later request by a minute or more. So the address is ours: a listener here takes every
// connection and holds it (all of them on one thread) until its request head has arrived
// whole, up to the blank line that ends it (all it knows of HTTP); only then does it
// connect it to the server's own loopback listener and relay both ways. A held connection
// costs no server thread.
//
// Connections are bounded per peer address and in all. A newcomer over a bound takes the
// place of the oldest connection still waiting for its head (the same peer's, for the
// peer's bound); with none waiting it is closed. A head must be whole within its time from
// the accept however slowly it trickles in; a connection passed on is closed once nothing
// has moved either way for its time. A request that comes whole is so served at once while
// any number of half-sent ones are held.
//
// civetweb takes no socket from elsewhere (nor a Unix socket), so the hop to it is TCP on
// 127.0.0.1 at a port the system chose: a local program that looks that port up still
// meets the server unguarded.
//
// Threads: one of its own with its own epoll set, started by Start. PeerOf is for any
// thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/FileDescriptor.h"
#include "platform/SocketAddress.h"

namespace kavrel {

class ConnectionGuard {
  public:
    struct Limits {
        int perPeer;                        // connections one address may hold
        int total;                          // connections in all
        std::chrono::milliseconds head;     // from the accept to the head's end
        std::chrono::milliseconds stalled;  // passed on, with nothing moving
    };
    // The longest head passed on: the HTTP server's own limit (civetweb's
    // max_request_size), which answers a longer one itself.
    static constexpr std::size_t kLargestHead = 16384;

    // Binds and listens on `address`; nullptr with errno's text in `error` when the system
    // refuses. Nothing is accepted before Start.
    static std::unique_ptr<ConnectionGuard> Listen(const SocketAddress& address,
                                                   const Limits& limits, std::string& error);
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // The port it listens on (the system's choice for port 0).
    int Port() const { return port_; }
    // Serves, passing heads on to the HTTP server at 127.0.0.1:`serverPort`. False with
    // errno's text in `error` when no thread or epoll set can be had.
    bool Start(int serverPort, std::string& error);
    // Accepts no more, and drops the connections still sending their heads; those passed
    // on go on to their ends. The destructor ends the rest, after a moment for the answers
    // already on their way.
    void BeginStop();
    // The peer's address for the server's side of a connection passed on, found by the
    // port the server sees it come from; empty when it is not (or no longer) one of ours.
    std::string PeerOf(int serverSidePort) const;

  private:
    struct Held;
    enum class Stop { Running, Closing, Ending };
    ConnectionGuard(FileDescriptor listener, int port, const Limits& limits);
    void Serve();
    void Accept();
    // Makes room for a newcomer from `peer`; false when every place it may take is held by
    // a connection already passed on.
    bool MakeRoom(const std::string& peer);
    // Drops the oldest connection still sending its head (of `peer` alone, unless null).
    bool DropOldestWaiting(const std::string* peer);
    // Connects to the server; the head goes once the connection is made.
    bool PassOn(Held& held);
    // Moves what it can both ways; false once the connection is over.
    bool Relay(Held& held, std::uint32_t clientEvents, std::uint32_t serverEvents);
    // Puts each socket in the set for what it waits for now; false when the set refuses.
    bool Watch(std::uint64_t id, Held& held);
    void Drop(std::uint64_t id);
    // Until the next connection is overdue; -1 for none.
    int WaitMs() const;
    void DropOverdue();

    const Limits limits_;
    FileDescriptor listener_;
    const int port_;
    int serverPort_ = 0;
    FileDescriptor epoll_{-1};
    FileDescriptor wake_{-1};
    std::thread thread_;
    std::atomic<Stop> stop_{Stop::Running};
    // Accepting paused while the system has no descriptor to spare.
    bool paused_ = false;
    std::chrono::steady_clock::time_point resumeAt_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Held>> held_;  // by id: oldest first
    mutable std::mutex peersMutex_;
    std::map<int, std::string> peers_;  // server-side port -> peer address
};

// The control interface's and the metrics': a few peers with a few requests each at a
// time, heads sent at once (curl, scripts, Prometheus), and answers that start within
// the control interface's wait for the relay's loop.
inline constexpr ConnectionGuard::Limits kServiceHttpLimits{8, 32, std::chrono::milliseconds(2000),
                                                            std::chrono::milliseconds(10000)};

}  // namespace kavrel
