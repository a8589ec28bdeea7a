#pragma once
// A TCP stream socket of either family that never waits: every operation does what the
// system can do at once, and the reactor reports the rest.
//
// Its owner holds it and hears its reports through SocketEvents, from the reactor's
// dispatch, on its thread (one indirect call a report). OnAccept while connections are
// pending; OnConnect once, with the outcome of StartConnect; OnReceive while bytes are
// waiting (and reading is on); OnWritable while the send buffer has room (and writing is
// on); OnClose once, when the peer has closed or reset and no unread bytes remain, or when
// the socket can no longer be watched, with 0 for an orderly close, else the reset's or the
// failure's error; while reading is off, a reset or an error is reported at once when no
// unread bytes remain. A socket told to report the end of stream gets
// OnEndOfStream instead, once, when the peer has finished sending and no unread bytes
// remain; it stays open for sending, and OnClose follows only on a reset, an error or once
// both directions are shut down. Bytes that arrived before a close are always offered
// before it. No operation raises SIGPIPE. Errors are the operation's result with errno
// set, and LastError() keeps the number.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/EventHandler.h"
#include "platform/FileDescriptor.h"
#include "platform/SocketAddress.h"
#include "platform/StreamTransport.h"
#include "platform/TelnetSession.h"
#include "platform/TlsSession.h"

namespace kavrel {

class LingeringCloses;
class Reactor;

// What a socket tells its owner (see above); each report may close the socket.
class SocketEvents {
  public:
    virtual void OnAccept() {}
    virtual void OnConnect(int /*error*/) {}
    virtual void OnReceive() {}
    virtual void OnWritable() {}
    virtual void OnClose(int /*error*/) {}
    virtual void OnEndOfStream() {}
    // The handshake ended: `done` false when it failed (TlsFailure() says why).
    virtual void OnTlsReady(bool /*done*/) {}

  protected:
    ~SocketEvents() = default;
};

class TcpSocket : public EventHandler {
  public:
    // `events` outlives the socket.
    TcpSocket(Reactor& reactor, SocketEvents& events);
    ~TcpSocket() override;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Never reused in the reactor's life: safe to name this object in a queued message.
    std::uint64_t Id() const { return id_; }
    bool HasSocket() const { return fd_ >= 0; }
    bool Connecting() const { return role_ == Role::Connecting; }
    int LastError() const { return lastError_; }

    // Listens at `local` (an IPv6 "any" address takes IPv4 peers too, where the system
    // allows); reports pending connections through OnAccept.
    bool Listen(const SocketAddress& local, int backlog);
    // Takes one pending connection into `into`; false with EAGAIN when none is pending.
    bool Accept(TcpSocket& into);
    // Starts connecting to `peer`; OnConnect tells the outcome. False when the attempt
    // fails at once.
    bool StartConnect(const SocketAddress& peer);
    // Carries an open character device (a serial port) as a connected stream over the
    // serial transport (SerialTransport.cpp). `name` stands where a peer's address would.
    bool AttachDevice(FileDescriptor fd, std::string name);
    bool IsDevice() const { return !transport_->ToPeer() && !transport_->Datagrams(); }

    // UDP (DatagramTransport): a bound socket that hears every peer reports them through
    // OnAccept and is read with ReceiveFrom; each peer then gets a socket of its own, bound
    // to the same address and connected to it (JoinDatagrams), which the system gives that
    // peer's datagrams from then on. A UDP client's socket is connected at once
    // (StartDatagrams) and OnConnect tells it. Each Receive and Send is one whole datagram;
    // a send longer than kLargestDatagram fails with EMSGSIZE, and an ICMP error that the
    // system reports (ECONNREFUSED) is the next Receive's or Send's error, never a close.
    static constexpr int kLargestDatagram = 65507;
    bool ListenDatagrams(const SocketAddress& local);
    // One datagram (its whole length) and its sender; -1 with EAGAIN when none waits.
    int ReceiveFrom(void* buffer, int length, SocketAddress* from);
    bool JoinDatagrams(const SocketAddress& local, const SocketAddress& peer);
    bool StartDatagrams(const SocketAddress& peer);
    bool Datagrams() const { return transport_->Datagrams(); }
    // A TCP stream sends each write at once instead of holding a small one back while
    // earlier bytes wait for their acknowledgement (TCP_NODELAY). False (LastError) when the
    // system refuses, and for a device or datagrams.
    bool SendWritesAtOnce();
    // Writes that belong together (the messages of one read) go out as one segment: on a
    // plain TCP stream, a SendMore's bytes may wait in the system for the writes after them
    // (MSG_MORE) until PushWrites sends what waits, and every write after it, at once
    // (TCP_NODELAY, which sending what waits comes with). TLS, telnet, a device and
    // datagrams never wait: SendMore is Send there. False (LastError) when the system refuses.
    bool HoldsWrites() const;
    int SendMore(const void* data, int length);
    bool PushWrites();
    // A device's descriptor, for its own controls (its modem lines); -1 for a socket.
    int DeviceDescriptor() const { return IsDevice() ? fd_ : -1; }

    // 1..length bytes read, 0 when the peer has finished sending, -1 on error (EAGAIN when
    // no byte is waiting).
    int Receive(void* buffer, int length);
    // The bytes the system takes at once (0 when it takes none), or -1 on error.
    int Send(const void* data, int length);
    // Reading off: no OnReceive, and the peer's orderly close waits too, until reading is on
    // again; a reset with no unread bytes does not wait (OnClose).
    // On a listener: no OnAccept, while connections wait in its queue.
    void SetReading(bool reading);
    bool Reading() const { return reading_; }
    // Writing on: OnWritable whenever the send buffer has room.
    void SetWriting(bool writing);
    // Bytes sent that the peer has not acknowledged yet, or -1.
    int UnacknowledgedBytes() const;
    // Ends the sending side: the peer reads what was sent, then the end of stream.
    bool ShutdownSending();
    // Off by default: the peer's end of stream is then reported as a close.
    void ReportEndOfStream(bool report) { reportEndOfStream_ = report; }
    // On by default: while reading is off, a reset after bytes not read yet waits for
    // reading, so that they are offered before it. Off, for an owner to whom a reset voids
    // whatever is on its way anyway, the reset is told at once and they are left unread.
    void OfferUnreadBeforeReset(bool offer) { offerUnreadBeforeReset_ = offer; }
    bool EndOfStream() const { return endOfStream_; }

    // TLS over this connected stream: the handshake runs from the reactor's reports and
    // ends in OnTlsReady; from then on Receive and Send carry the plain bytes, and the
    // peer's close_notify is its end of stream. `hostName` is the server's name for a client.
    bool StartTls(std::shared_ptr<const TlsContext> context, const std::string& hostName);
    bool TlsHandshaking() const { return tlsState_ == TlsState::Handshaking; }
    // Why the handshake or the session failed.
    std::string TlsFailure() const { return tls_ ? tls_->FailureText() : std::string(); }

    // Telnet over this connected stream, as a COM port client (TelnetSession): from now on
    // Receive and Send carry the payload, and the session's own bytes go before it.
    bool StartTelnet(const SerialLine& line);
    // The same as the COM port server of the device `server` stands for.
    bool ServeTelnet(ComPortServer server);
    const TelnetSession* Telnet() const { return telnet_.get(); }

    // The peer as accept or connect gave it, kept for the socket's life.
    const SocketAddress& Peer() const { return peer_; }
    // Its address as text, made once: every log line about the socket shows it, and a
    // link-local peer's scope would cost the system's interface table each time.
    const std::string& PeerText() const { return peerText_; }
    // The socket's own address (asked of the system once).
    const SocketAddress& Local();
    // Local port, for tests and tools.
    int LocalPort() const;

    // Stops reports and closes at once.
    void Close();
    // Shuts the sending side and hands the descriptor to `lingering`, which drains what the
    // peer still sends before closing, so that a peer that was sending sees an orderly end.
    void CloseInOrder(LingeringCloses& lingering);
    // Closes with a reset: the peer learns at once that it was turned away or lost data.
    void Reset();

    Reactor& OwnReactor() const { return reactor_; }

    void HandleEvents(std::uint32_t events) override;
    void HandleWatchFailure(int error) override { WatchFailed(error); }

  private:
    enum class Role { None, Listener, Connecting, Stream };

    bool Fail(int error);
    bool Attach(int fd, Role role);
    bool ConnectDatagrams(int family, const SocketAddress& local, const SocketAddress& peer,
                          Role role);
    void UpdateWatch();
    void WatchFailed(int error);
    void HandleStreamEvents(std::uint32_t events);
    void HandleDatagramEvents(std::uint32_t events);
    void HandlePausedHangUp();
    int StreamError() const;
    void Release();
    void HandleTlsEvents();
    int ReceiveTls(char* buffer, int length);
    // The result of one read or write, with the errno it left.
    int Received(ssize_t n, int error);
    int Sent(ssize_t n, int error);
    int SendTls(const char* data, int length);
    int ReceiveTelnet(char* buffer, int length);
    int SendTelnet(const char* data, int length);
    // Sends the session's own bytes until the system takes no more; false when it failed.
    bool FlushTelnet();
    bool BeginTelnet(std::unique_ptr<TelnetSession> session);

    Reactor& reactor_;
    SocketEvents& events_;
    std::uint64_t id_;
    std::uint64_t key_ = 0;             // the reactor's watch, 0 while none
    const StreamTransport* transport_;  // the socket's, or a device's once attached
    int fd_ = -1;
    Role role_ = Role::None;
    bool reading_ = true;
    bool writing_ = false;
    bool closeReported_ = false;
    bool reportEndOfStream_ = false;
    bool offerUnreadBeforeReset_ = true;
    bool endOfStream_ = false;
    // Paused, it heard a hang-up without an error: out of the set until reading is on again.
    bool hangUpWaits_ = false;
    SocketAddress peer_;
    std::string peerText_;
    SocketAddress local_;
    int lastError_ = 0;
    // The error a receive or a send met on the stream (a reset, a broken pipe), which the
    // system reports only once.
    int streamError_ = 0;
    // Ended: the session's end (close_notify or a failure) still to be reported, which
    // asks the reactor for one more report since no more bytes may come.
    enum class TlsState { None, Handshaking, Ready, Ended };
    TlsState tlsState_ = TlsState::None;
    std::unique_ptr<TlsSession> tls_;
    std::unique_ptr<TelnetSession> telnet_;
    std::string telnetRaw_;  // a read's or a write's bytes as the wire has them
};

}  // namespace kavrel
