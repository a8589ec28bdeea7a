#include "relay/AllowedPeers.h"

#include <optional>

namespace kavrel {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A decimal number of at most `largest` without a sign or leading zeros.
std::optional<std::uint32_t> Number(std::string_view text, std::uint32_t largest) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > largest) {
        return std::nullopt;
    }
    return value;
}

// Exactly four parts: the shorthand forms ("10.1", "127.1") are too easily a typo here.
std::optional<std::uint32_t> Address(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        std::optional<std::uint32_t> value = Number(text.substr(0, dot), 255);
        if (!value) {
            return std::nullopt;
        }
        address = (address << 8) | *value;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return address;
}

}  // namespace

bool AllowedPeers::Read(std::string_view list, std::string* badEntry) {
    networks_.clear();
    everyPeer_ = Trimmed(list).empty();
    if (everyPeer_) {
        return true;
    }
    for (;;) {
        std::size_t comma = list.find(',');
        std::string_view entry = Trimmed(list.substr(0, comma));
        std::size_t slash = entry.find('/');
        std::optional<std::uint32_t> address = Address(entry.substr(0, slash));
        std::optional<std::uint32_t> prefix =
            slash == std::string_view::npos ? 32 : Number(entry.substr(slash + 1), 32);
        std::uint32_t mask = 0;
        if (prefix && *prefix > 0) {
            mask = ~std::uint32_t{0} << (32 - *prefix);
        }
        if (!address || !prefix || (*address & ~mask) != 0) {
            networks_.clear();
            *badEntry = std::string(entry);
            return false;
        }
        networks_.push_back({*address, mask});
        if (comma == std::string_view::npos) {
            return true;
        }
        list.remove_prefix(comma + 1);
    }
}

bool AllowedPeers::Allows(std::string_view address) const {
    if (everyPeer_) {
        return true;
    }
    std::optional<std::uint32_t> peer = Address(address);
    if (!peer) {
        return false;
    }
    for (const Network& network : networks_) {
        if ((*peer & network.mask) == network.address) {
            return true;
        }
    }
    return false;
}

}  // namespace kavrel
