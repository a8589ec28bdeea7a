#pragma once
// What a connected stream's descriptor is: a TCP socket to a peer, or a character device (a
// serial port) carried as a stream. TcpSocket does the reactor's part alike for both and asks
// its transport how to read and write, and what a hang-up means; the device's transport
// lives in SerialTransport.cpp.

#include <sys/types.h>

#include <cstddef>

namespace kavrel {

class StreamTransport {
  public:
    // One read or write as the system does it: the count, or -1 with errno set.
    virtual ssize_t Read(int fd, void* buffer, std::size_t length) const = 0;
    virtual ssize_t Write(int fd, const void* data, std::size_t length) const = 0;
    // A peer's socket behind the descriptor: a sending side to shut, a reset to send, TLS to
    // run, a peer to hear out while closing and to hear hang up while paused. A device has
    // none of these.
    virtual bool ToPeer() const = 0;
    // A hang-up with nothing left to read: the error the stream closes with (`streamError`,
    // the one its last read or write met, else its own), or 0 when the peer's end is to be
    // told apart from its reset, as a socket's is.
    virtual int HangUpError(int streamError) const = 0;
    // Each read and write one whole datagram: never merged, never split, none an end.
    virtual bool Datagrams() const { return false; }

  protected:
    ~StreamTransport() = default;
};

// The transports; each is stateless, shared by every stream of its kind. A UDP socket
// connected to its one peer is a stream of datagrams (its own, in TcpSocket.cpp).
const StreamTransport& SocketTransport();
const StreamTransport& SerialTransport();
const StreamTransport& DatagramTransport();

}  // namespace kavrel
