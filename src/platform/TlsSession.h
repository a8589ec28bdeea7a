#pragma once
// One connection's TLS (OpenSSL's SSL) over a socket that never waits: each call does what
// it can at once and says which readiness of the socket it needs next.

#include <openssl/types.h>

#include <memory>
#include <string>

#include "platform/TlsContext.h"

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
    // Bytes taken (>0); 0 when none can be taken now; -1 on an error (Failed()). After 0 the
    // same bytes must be offered again.
    int Write(const void* data, int length);
    // Sends close_notify (once) without waiting for the peer's.
    void Close();

    Step Wanting() const { return want_; }
    bool Failed() const { return failed_; }
    // Why the handshake or a read or write failed: OpenSSL's reason, or the certificate
    // check's.
    const std::string& FailureText() const { return failure_; }

  private:
    Step Outcome(int result);

    std::shared_ptr<const TlsContext> context_;
    SSL* ssl_ = nullptr;
    Step want_ = Step::WantRead;
    bool failed_ = false;
    bool closed_ = false;
    std::string failure_;
};

}  // namespace kavrel
