#pragma once
// One connection's TLS (OpenSSL's SSL) over a socket that never waits: each call does what
// it can at once and says which readiness of the socket it needs next.

#include <openssl/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "platform/TlsContext.h"
#include "platform/TlsTransport.h"

namespace kavrel {

class TlsSession {
  public:
    enum class Step { Done, WantRead, WantWrite, Failed };

    // A client sends `hostName` as SNI and, when its context verifies, checks the server's
    // certificate names it; a numeric address is checked as an IP address instead.
    TlsSession(std::shared_ptr<const TlsContext> context, int fd, const std::string& hostName);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    Step Handshake();
    // Bytes read (>0); 0 at the peer's end (close_notify, or the connection's end); -1 with
    // Wanting() set when nothing can be read now, or with Failed() on an error.
    int Read(void* buffer, int length);
    // Seals the bytes into records and sends them in one call. Returns how many of the
    // bytes went out whole (>= 0), or -1 on an error (Failed()). The caller offers the rest
    // again, from where this call stopped: those already sealed are not sealed twice.
    int Send(const void* data, int length);
    // Sends close_notify (once) without waiting for the peer's.
    void Close();

    Step Wanting() const { return want_; }
    bool Failed() const { return failed_; }
    // Why the handshake or a read or write failed: OpenSSL's reason, or the certificate
    // check's.
    const std::string& FailureText() const { return failure_; }

  private:
    // Records queued beyond this are not sealed yet: a block's go out in one call.
    static constexpr std::size_t kQueueLimit = 128 * 1024;
    // A queued record: its bytes not sent yet, and the plain bytes it carries.
    struct QueuedRecord {
        std::size_t unsent;
        int plain;
    };

    Step Outcome(int result);
    // Seals plain bytes into queued records until `length` are sealed or the queue is full.
    void Seal(const char* data, int length);
    // The plain bytes of the records that `sent` more bytes of the queue finished.
    int Confirm(std::size_t sent);

    std::shared_ptr<const TlsContext> context_;
    TlsTransport transport_;
    SSL* ssl_ = nullptr;
    std::deque<QueuedRecord> queued_;  // oldest first
    Step want_ = Step::WantRead;
    bool failed_ = false;
    bool closed_ = false;
    std::string failure_;
};

}  // namespace kavrel
