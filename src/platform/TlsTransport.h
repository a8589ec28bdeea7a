#pragma once
// A TLS session's way to its socket, as OpenSSL's BIO: reads and writes go straight through
// without waiting and without SIGPIPE, except while the session seals a block. Then its
// records are queued and sent together by Flush: one system call for a block of records
// instead of one per record. Thread: the session's.

#include <openssl/bio.h>

#include <cstddef>
#include <string>

namespace kavrel {

class TlsTransport {
  public:
    explicit TlsTransport(int fd) : fd_(fd) {}
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    // The callbacks every transport shares; null when OpenSSL cannot make it.
    static BIO_METHOD* NewMethod();
    // A BIO of `method` over this transport, which must outlive it.
    BIO* NewBio(BIO_METHOD* method);

    // While on, writes are queued instead of sent.
    void SetQueuing(bool on) { queuing_ = on; }
    // Bytes queued and not yet sent.
    std::size_t Unsent() const { return queue_.size() - sent_; }
    // Sends what is queued until the system takes no more. Bytes sent (>= 0), or -1 with
    // *error set when the socket failed.
    long Flush(int* error);

  private:
    static int Write(BIO* bio, const char* data, std::size_t length, std::size_t* written);
    static int Read(BIO* bio, char* data, std::size_t length, std::size_t* read);

    int fd_;
    bool queuing_ = false;
    std::string queue_;
    std::size_t sent_ = 0;  // the queue's bytes before this are sent
};

}  // namespace kavrel
