#include "platform/Cp932.h"

#include <iconv.h>

#include <cerrno>

namespace kavrel {
namespace {

// Converts with iconv; on an input byte it cannot take, appends `replacement` and steps
// over `skip(in, left)` bytes.
template <typename Skip>
std::string Convert(const char* to, const char* from, std::string_view in,
                    std::string_view replacement, Skip skip) {
    std::string out;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::string(in);
    }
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
    iconv_close(cd);
    return out;
}

size_t Utf8SequenceLength(const char* p, size_t left) {
    unsigned char c = static_cast<unsigned char>(*p);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return n < left ? n : left;
}

}  // namespace

std::string Cp932ToUtf8(std::string_view bytes) {
    return Convert("UTF-8", "CP932", bytes, "\xEF\xBF\xBD", [](const char* p, size_t left) {
        // A lead byte takes its trail byte with it unless that would swallow a control byte.
        unsigned char c = static_cast<unsigned char>(*p);
        if (IsLeadByte(c) && left >= 2 && static_cast<unsigned char>(p[1]) >= 0x40) {
            return size_t{2};
        }
        return size_t{1};
    });
}

std::string Utf8ToCp932(std::string_view utf8) {
    return Convert("CP932", "UTF-8", utf8, "?", Utf8SequenceLength);
}

}  // namespace kavrel
