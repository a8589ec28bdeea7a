#pragma once
// The peers a server channel accepts, read from a comma-separated list of IPv4 addresses
// and CIDR networks ("127.0.0.1, 192.168.10.0/24"). An empty list takes every peer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

class AllowedPeers {
  public:
    // Reads `list`, blanks around entries allowed. An address is four decimal parts of 0 to
    // 255 without leading zeros; a network is an address, "/" and a prefix length of 0 to
    // 32, with no bits set beyond the prefix (192.168.1.5/24 is refused, not widened). On
    // an entry that cannot be read, an empty one included, returns false, puts that entry
    // into *badEntry and takes no peer at all.
    bool Read(std::string_view list, std::string* badEntry);

    // `address` as dotted text; a text that is not an address is never allowed by a list.
    bool Allows(std::string_view address) const;

  private:
    struct Network {
        std::uint32_t address;
        std::uint32_t mask;
    };
    bool everyPeer_ = true;
    std::vector<Network> networks_;
};

}  // namespace kavrel
