// The display text of any block, in either rendering: valid code page 932 (iconv takes it
// whole), no byte below 0x20, within its capacity; the hexadecimal text gives the block back.
// A log line with any bytes as its address (a settings text) is valid and one line as well.

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzProperty.h"
#include "log/DisplayEncoding.h"
#include "log/LogCatalogue.h"

namespace {

using kavrel::fuzz::Require;

// True when iconv converts every byte of `text` from code page 932.
bool IsCp932(const std::string& text) {
    static iconv_t converter = iconv_open("UTF-8", "CP932");
    Require(converter != reinterpret_cast<iconv_t>(-1), "iconv knows CP932");
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> in(text.begin(), text.end());
    std::vector<char> out(text.size() * 4 + 16);
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    return iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1) &&
           inLeft == 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    const int length = static_cast<int>(size);
    for (bool hex : {false, true}) {
        std::vector<char> output(kavrel::DisplayCapacity(length), '\x7f');
        const std::size_t textLength =
            kavrel::EncodeForDisplayLength(output.data(), data, length, hex);
        Require(textLength < output.size(), "within the capacity");
        Require(output[textLength] == '\0', "terminated");
        const std::string text(output.data(), textLength);
        for (char c : text) {
            Require(static_cast<unsigned char>(c) >= 0x20, "no control byte");
        }
        Require(IsCp932(text), "valid code page 932");
        if (!hex) {
            continue;
        }
        Require(text.size() == size * 4, "four bytes a group");
        for (std::size_t i = 0; i < size; ++i) {
            const char* group = text.data() + i * 4;
            Require(group[0] == '<' && group[3] == '>', "a group");
            const int high = HexValue(group[1]);
            const int low = HexValue(group[2]);
            Require(high >= 0 && low >= 0 && (high << 4 | low) == data[i], "decodes back");
        }
    }
    std::string line;
    kavrel::FormatLogLine(line, kavrel::LogEntry::OpenOk, 1,
                          std::string_view(reinterpret_cast<const char*>(data), size), "4000");
    for (char c : line) {
        Require(static_cast<unsigned char>(c) >= 0x20, "no control byte in a line");
    }
    Require(IsCp932(line), "a line is valid code page 932");
    return 0;
}
