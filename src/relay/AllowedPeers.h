#pragma once
// The peers a server channel accepts, read from a comma-separated list of IPv4 and IPv6
// addresses and CIDR networks ("127.0.0.1, 192.168.10.0/24, ::1, 2001:db8::/32"). An empty
// list takes every peer.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

class AllowedPeers {
  public:
    // Reads `list`, blanks around entries allowed. An IPv4 address is four decimal parts of
    // 0 to 255 without leading zeros; an IPv6 address is in the usual text form (no scope);
    // a network is an address, "/" and a prefix length of 0 to 32 (IPv4) or 128 (IPv6),
    // with no bits set beyond the prefix (192.168.1.5/24 is refused, not widened). On an
    // entry that cannot be read, an empty one included, returns false, puts that entry
    // into *badEntry and takes no peer at all.
    bool Read(std::string_view list, std::string* badEntry);

    // `address` as the peer's text: dotted IPv4 (a mapped IPv4 peer shows so) or IPv6, a
    // link-local one with its scope ("fe80::1%eth0", matched by its address alone); a text
    // that is not an address is never allowed by a list. IPv4 entries match IPv4
    // peers only, IPv6 entries IPv6 peers only.
    bool Allows(std::string_view address) const;

  private:
    struct Network {
        bool ipv6;
        std::array<std::uint8_t, 16> address;
        unsigned prefix;
    };
    bool everyPeer_ = true;
    std::vector<Network> networks_;
};

}  // namespace kavrel
