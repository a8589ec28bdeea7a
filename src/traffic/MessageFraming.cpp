#include "traffic/MessageFraming.h"

#include <algorithm>
#include <charconv>

#include "platform/Cp932.h"
#include "traffic/ByteNotation.h"

namespace kavrel {
namespace {

// The decimal number that is the whole of `text`, within [low, high].
std::optional<std::size_t> Number(std::string_view text, std::size_t low, std::size_t high) {
    std::size_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() ||
        value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

std::optional<Framing> ReadFraming(std::string_view text, std::string* why) {
    Framing framing;
    if (text.empty()) return framing;
    if (StartsWith(text, "LEN:")) {
        const auto length = Number(text.substr(4), 1, kLongestMessage);
        if (!length) {
            *why = "LEN:の後は1～65536の数です。";
            return std::nullopt;
        }
        framing.kind = Framing::Kind::Length;
        framing.length = *length;
        return framing;
    }
    if (StartsWith(text, "FIELD:")) {
        const std::string_view rest = text.substr(6);
        const std::size_t comma = rest.find(',');
        const auto offset =
            comma == std::string_view::npos ? std::nullopt : Number(rest.substr(0, comma), 0, 1024);
        const auto size =
            comma == std::string_view::npos ? std::nullopt : Number(rest.substr(comma + 1), 1, 4);
        if (!offset || !size || *size == 3) {
            *why = "FIELD:の後は位置,幅（幅は1、2、4）です。";
            return std::nullopt;
        }
        framing.kind = Framing::Kind::Field;
        framing.length = *offset;
        framing.size = *size;
        return framing;
    }
    if (StartsWith(text, "IDLE:")) {
        const auto ms = Number(text.substr(5), 1, 600000);
        if (!ms) {
            *why = "IDLE:の後は1～600000（ミリ秒）の数です。";
            return std::nullopt;
        }
        framing.kind = Framing::Kind::Idle;
        framing.idleMs = static_cast<int>(*ms);
        return framing;
    }
    const NotationBytes delimiter = ReadNotation(Cp932ToUtf8(text), NotationMode::Text);
    if (!delimiter.Ok()) {
        *why = NotationErrorText(delimiter.error);
        return std::nullopt;
    }
    framing.kind = Framing::Kind::Delimiter;
    framing.delimiter = delimiter.bytes;
    return framing;
}

std::size_t MessageFramer::FrontMessage() {
    switch (framing_.kind) {
        case Framing::Kind::Block:
        case Framing::Kind::Idle:
            return pending_.size() > kLongestMessage ? kLongestMessage + 1 : 0;
        case Framing::Kind::Length:
            return pending_.size() >= framing_.length ? framing_.length : 0;
        case Framing::Kind::Field: {
            const std::size_t header = framing_.length + framing_.size;
            if (pending_.size() < header) return 0;
            std::size_t value = 0;
            for (std::size_t i = framing_.length; i < header; ++i) value = value << 8 | pending_[i];
            if (value > kLongestMessage - header) return kLongestMessage + 1;
            return pending_.size() >= header + value ? header + value : 0;
        }
        case Framing::Kind::Delimiter: {
            const std::vector<unsigned char>& d = framing_.delimiter;
            const std::size_t from = searched_ >= d.size() ? searched_ - d.size() + 1 : 0;
            const auto at = std::search(pending_.begin() + static_cast<std::ptrdiff_t>(from),
                                        pending_.end(), d.begin(), d.end());
            if (at == pending_.end()) {
                searched_ = pending_.size();
                return pending_.size() >= kLongestMessage ? kLongestMessage + 1 : 0;
            }
            const auto end = static_cast<std::size_t>(at - pending_.begin()) + d.size();
            return end > kLongestMessage ? kLongestMessage + 1 : end;
        }
    }
    return 0;
}

void MessageFramer::Feed(const unsigned char* bytes, std::size_t length,
                         std::vector<Message>& out) {
    if (framing_.kind == Framing::Kind::Block) {
        out.push_back(Message{std::vector<unsigned char>(bytes, bytes + length), true});
        return;
    }
    pending_.insert(pending_.end(), bytes, bytes + length);
    for (;;) {
        const std::size_t front = FrontMessage();
        if (front == 0) return;
        searched_ = 0;
        if (front > kLongestMessage) {
            // Nothing is kept that cannot end within the limit: all of it goes on as it is.
            out.push_back(Message{std::move(pending_), false});
            pending_.clear();
            return;
        }
        out.push_back(
            Message{std::vector<unsigned char>(
                        pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(front)),
                    true});
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(front));
    }
}

std::vector<unsigned char> MessageFramer::TakeRest() {
    searched_ = 0;
    std::vector<unsigned char> rest;
    rest.swap(pending_);
    return rest;
}

}  // namespace kavrel
