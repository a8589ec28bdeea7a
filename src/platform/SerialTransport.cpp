// A character device (a serial port) as a stream: read and write in place of recv and send,
// since recv() refuses a descriptor that is not a socket, and its hang-up (a device
// unplugged, a pty's far side closed) a close with the error its last read or write met,
// else EIO. No end of stream, no TLS, no lingering.

#include <unistd.h>

#include <cerrno>

#include "platform/StreamTransport.h"

namespace kavrel {
namespace {

class Serial final : public StreamTransport {
  public:
    ssize_t Read(int fd, void* buffer, std::size_t length) const override {
        return read(fd, buffer, length);
    }
    ssize_t Write(int fd, const void* data, std::size_t length) const override {
        return write(fd, data, length);
    }
    bool ToPeer() const override { return false; }
    int HangUpError(int streamError) const override { return streamError != 0 ? streamError : EIO; }
};

}  // namespace

const StreamTransport& SerialTransport() {
    static const Serial serial;
    return serial;
}

}  // namespace kavrel
