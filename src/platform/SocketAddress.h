#pragma once
// An IPv4 or IPv6 socket address as the system gives it (accept, connect, getsockname),
// kept by value so that a line about a connection never has to ask the system again.

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace kavrel {

class SocketAddress {
  public:
    SocketAddress() = default;
    // Copies `length` bytes of `address`; an unknown family leaves the address empty.
    SocketAddress(const sockaddr* address, socklen_t length);
    // A numeric IPv4 or IPv6 text (no name look-up; an IPv6 scope such as "%eth0" is
    // taken); nullopt-like empty result when `text` is not numeric or holds a NUL byte.
    static SocketAddress FromNumeric(const std::string& text, int port);
    // "<IPv4>:<port>", numeric only, as the service's own HTTP endpoints take it: the HTTP
    // server's syntax has more forms (lists, TLS and redirect marks) that a settings value
    // must not reach. Empty when `text` is anything else.
    static SocketAddress FromIpv4Endpoint(const std::string& text);
    // All local addresses of `family` (AF_INET or AF_INET6) at `port`.
    static SocketAddress Any(int family, int port);

    bool Empty() const { return length_ == 0; }
    int Family() const { return storage_.ss_family; }
    bool IsIpv6() const { return Family() == AF_INET6; }
    // An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d).
    bool IsMappedIpv4() const;
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage_); }
    socklen_t Length() const { return length_; }
    int Port() const;
    void SetPort(int port);
    // Dotted IPv4, or IPv6 in its short form; a mapped IPv4 address shows as IPv4, as a
    // user knows the peer. Empty for an empty address.
    std::string AddressText() const;

  private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

}  // namespace kavrel
