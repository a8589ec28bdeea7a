#pragma once
// What a channel's sockets tell their owner, straight from the reactor's dispatch, each
// report with the socket it is about.

#include <cstddef>
#include <memory>

namespace kavrel {

class Connection;
class DataBlock;
class Listener;

class ConnectionEvents {
  public:
    virtual ~ConnectionEvents() = default;

    // ---- the listener ----
    virtual void OnAccept(Listener& listener) = 0;
    // It can no longer be watched.
    virtual void OnListenerLost(Listener& listener) = 0;

    // ---- a connection's socket ----
    // A connection attempt ended; `error` 0 when it got through.
    virtual void OnConnected(Connection& connection, int error) = 0;
    virtual void OnReadable(Connection& connection) = 0;
    // `error`: 0 when the peer closed in order, else its reset or the socket's failure.
    virtual void OnPeerClosed(Connection& connection, int error) = 0;
    virtual void OnEndOfStream(Connection& connection) = 0;
    // A TLS handshake ended; `done` false when it failed.
    virtual void OnTlsReady(Connection& connection, bool done) = 0;

    // ---- a connection's output ----
    // It now holds bytes its peer's system has not taken, or holds none any more.
    virtual void OnHolding(Connection& connection) = 0;
    virtual void OnReleased(Connection& connection) = 0;
    // Bytes its peer's system took, as they go.
    virtual void OnWritten(Connection& connection, const unsigned char* bytes,
                           std::size_t length) = 0;
    // A block it held has gone whole; or the send failed, and what it held is dropped.
    virtual void OnBlockSent(Connection& connection,
                             const std::shared_ptr<const DataBlock>& block) = 0;
    virtual void OnSendFailed(Connection& connection, const std::shared_ptr<const DataBlock>& block,
                              int error) = 0;
    // Its peer took no byte for the send limit.
    virtual void OnStalled(Connection& connection) = 0;
    // A fault's byte count ran out (CLOSEAFTER, or RESETAFTER when `reset`) and the peer
    // has acknowledged every byte sent: the connection is to be closed.
    virtual void OnFaultLimit(Connection& /*connection*/, bool /*reset*/) {}
};

}  // namespace kavrel
