#pragma once
// An IPv4 stream socket with blocking operations and asynchronous notifications.
//
// While an operation blocks, the reactor's while-blocked hook runs now and then (repaints).
// Notifications come from the Reactor's dispatch, on its thread: OnAccept once per pending
// connection batch and OnReceive once per read (both re-armed by the next Accept/Receive);
// OnClose once, when the peer has closed or reset and no unread bytes remain, or when the
// socket can no longer be watched. A socket told to report the end of stream gets
// OnEndOfStream instead, once, when the peer has finished sending (a half-close or an
// orderly close: the two look alike) and no unread bytes remain; it stays open for sending,
// and OnClose follows only on a reset, an error or once both directions are shut down.
// Blocking operations wait on this socket alone; other
// sockets' notifications stay in the reactor and arrive after the operation returns; a
// wait ends early with ECANCELED once the reactor's waits are cancelled. No operation raises
// SIGPIPE. Errors are reported as the operation's result with errno set, and LastError() keeps the
// number.

#include <chrono>
#include <cstdint>
#include <string>

namespace kavrel {

class Reactor;

class TcpSocket {
  public:
    explicit TcpSocket(Reactor& reactor);
    virtual ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Never reused in the reactor's life: safe to name this object in a queued message.
    std::uint64_t Id() const { return id_; }
    bool HasSocket() const { return fd_ >= 0; }
    int LastError() const { return lastError_; }

    // A socket bound at the low 16 bits of `port` (0: any) to `host`, looked up as Connect
    // does (EINVAL when that fails), or to all local addresses when `host` is empty.
    bool Create(int port, const std::string& host = std::string());
    // Starts listening; reports pending connections through OnAccept.
    bool Listen(int backlog);
    // Takes one pending connection into `into`, waiting while none is pending.
    bool Accept(TcpSocket& into);
    // `host` as a dotted IPv4 address, else a host name to look up (EINVAL when that
    // fails); waits for the outcome of the attempt.
    bool Connect(const std::string& host, int port);
    // FIONREAD: bytes that one read takes at once. Leaves *count alone on failure.
    bool BytesWaiting(unsigned long* count);
    // 1..length bytes read, 0 when the peer has closed (or a nested blocking call), -1 error.
    int Receive(void* buffer, int length);
    // As Receive, but never waits: -1 with EAGAIN when no byte is waiting (the notification
    // then stays unarmed until the next Receive).
    int ReceiveWaiting(void* buffer, int length);
    // Sends the whole block, waiting while the send buffer is full. Returns length, -1 on
    // error, 0 for a nested blocking call. With a `stallLimit` above zero, a wait in which
    // no byte moved for that long gives up with ETIMEDOUT, and SendStalled() says so. A
    // byte moves when the send takes it or the peer acknowledges it: a slow reader frees
    // the send buffer in steps too small to take more, and is still reading.
    int Send(const void* data, int length,
             std::chrono::milliseconds stallLimit = std::chrono::milliseconds(0));
    // As Send, but never waits: the bytes the system takes at once (0 when it takes none),
    // or -1 on error. Taking the whole block counts as a whole Send.
    int SendWaiting(const void* data, int length);
    // The last Send gave up because the peer took no byte within its stall limit.
    bool SendStalled() const { return sendStalled_; }
    // Ends the sending side: the peer reads what was sent, then the end of stream.
    bool ShutdownSending();
    // Off by default: the peer's end of stream is then reported as a close.
    void ReportEndOfStream(bool report) { reportEndOfStream_ = report; }
    // The peer's end of stream has been reported.
    bool EndOfStream() const { return endOfStream_; }
    // Dotted IPv4 address and port of the peer; outputs untouched on failure.
    bool GetPeerName(std::string& address, unsigned& port);
    // The same, without asking the system again when nothing happened on this socket since a
    // Send that went through whole: the socket was connected then, and its peer never
    // changes, so the answer is the one GetPeerName gave before.
    bool PeerNameAfterSend(std::string& address, unsigned& port);
    // The same after a read that a report of the reactor's current round led to, with
    // nothing to say the peer was gone: the socket was connected when it was reported, a
    // moment ago, and asking again would only race with a reset arriving meanwhile.
    bool PeerNameAfterReceive(std::string& address, unsigned& port);
    // Local port, for tests and tools.
    int LocalPort() const;
    // Stops notifications and closes; queued notifications of it are dropped.
    void Close();
    // Closes with a reset instead of an orderly close: the peer learns at once that it was
    // turned away, and whatever it sent that nobody read is dropped.
    void Reset();

    // Called by the Reactor with the EPOLL* bits of a report; the socket is disarmed until
    // the next Accept, Receive or end of stream arms it again.
    void HandleEvents(std::uint32_t events);

  protected:
    Reactor& OwnReactor() const { return reactor_; }
    virtual void OnAccept(int /*error*/) {}
    virtual void OnReceive(int /*error*/) {}
    virtual void OnClose(int /*error*/) {}
    virtual void OnEndOfStream() {}

  private:
    enum class Role { None, Listener, Stream };

    bool Fail(int error);
    bool EnterBlocking();
    void LeaveBlocking();
    // A send's watch for a peer that takes nothing: the current period's end and the bytes
    // queued for the peer when it began.
    // A send's stall limit; its period starts only when the send has to wait.
    struct StallWatch {
        std::chrono::milliseconds limit;
        std::chrono::steady_clock::time_point end{};  // not started while default
        int queued = -1;
    };
    void StartStallPeriod(StallWatch& watch);
    bool Stalled(StallWatch& watch);
    bool WaitFor(short events, StallWatch* stall = nullptr);
    template <typename Call>
    long Retry(short events, Call call, StallWatch* stall = nullptr);
    bool Attach(int fd, Role role);
    bool Watch();
    void Rearm(std::uint32_t events);
    std::uint32_t StreamEvents() const;
    void ReportClose(int error);

    Reactor& reactor_;
    std::uint64_t id_;
    std::uint64_t key_ = 0;  // registration with the reactor, 0 while unregistered
    int fd_ = -1;
    Role role_ = Role::None;
    bool blocking_ = false;
    bool closeReported_ = false;
    bool reportEndOfStream_ = false;
    bool endOfStream_ = false;
    bool sendStalled_ = false;
    bool sentWhole_ = false;  // the last thing that happened was a whole Send
    bool peerKnown_ = false;
    std::uint64_t connectedRound_ = 0;  // the round of a report of plain readability, or 0
    std::string peerAddress_;
    unsigned peerPort_ = 0;
    int lastError_ = 0;
};

}  // namespace kavrel
