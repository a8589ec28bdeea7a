#include "platform/Cp932.h"

#include <iconv.h>

#include <cerrno>

#include "platform/Cp932Codec.h"

namespace kavrel {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Converts with iconv; on an input byte it cannot take, appends `replacement` and steps
// over `skip(in, left)` bytes.
template <typename Skip>
std::string Convert(iconv_t cd, std::string_view in, std::string_view replacement, Skip skip) {
    std::string out;
    if (cd == kNoConverter) {
        return std::string(in);
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    out.reserve(in.size() * 2);
    char buffer[4096];
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
        char* dst = buffer;
        size_t room = sizeof buffer;
        size_t rc = iconv(cd, &src, &left, &dst, &room);
        int err = errno;
        out.append(buffer, dst - buffer);
        if (rc != static_cast<size_t>(-1)) {
            continue;
        }
        if (err == E2BIG) {
            continue;
        }
        // EILSEQ or EINVAL (incomplete sequence at the end): replace and go on.
        out.append(replacement);
        size_t step = skip(src, left);
        src += step;
        left -= step;
    }
    return out;
}

size_t Utf8SequenceLength(const char* p, size_t left) {
    unsigned char c = static_cast<unsigned char>(*p);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return n < left ? n : left;
}

size_t Cp932Step(const char* p, size_t left) {
    // A lead byte takes its trail byte with it unless that would swallow a control byte.
    unsigned char c = static_cast<unsigned char>(*p);
    if (IsLeadByte(c) && left >= 2 && static_cast<unsigned char>(p[1]) >= 0x40) {
        return size_t{2};
    }
    return size_t{1};
}

}  // namespace

// Each converter is opened on its first use, so a one-off conversion opens only one.
Cp932Codec::Cp932Codec() : toUtf8_(kNoConverter), fromUtf8_(kNoConverter) {}

Cp932Codec::~Cp932Codec() {
    for (void* converter : {toUtf8_, fromUtf8_}) {
        if (static_cast<iconv_t>(converter) != kNoConverter) {
            iconv_close(static_cast<iconv_t>(converter));
        }
    }
}

std::string Cp932Codec::ToUtf8(std::string_view cp932) {
    if (static_cast<iconv_t>(toUtf8_) == kNoConverter) {
        toUtf8_ = iconv_open("UTF-8", "CP932");
    }
    return Convert(static_cast<iconv_t>(toUtf8_), cp932, "\xEF\xBF\xBD", Cp932Step);
}

std::string Cp932Codec::FromUtf8(std::string_view utf8) {
    if (static_cast<iconv_t>(fromUtf8_) == kNoConverter) {
        fromUtf8_ = iconv_open("CP932", "UTF-8");
    }
    return Convert(static_cast<iconv_t>(fromUtf8_), utf8, "?", Utf8SequenceLength);
}

std::string Cp932ToUtf8(std::string_view bytes) {
    return Cp932Codec().ToUtf8(bytes);
}

std::string Cp932ToShownText(std::string_view bytes) {
    std::string text = Cp932ToUtf8(bytes);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

std::string Utf8ToCp932(std::string_view utf8) {
    return Cp932Codec().FromUtf8(utf8);
}

}  // namespace kavrel
