// The log's notation as an input: any block written in it reads back as the same bytes;
// any text, read in either mode, gives bytes that read back the same when written, or an
// error that names a character inside the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzProperty.h"
#include "traffic/ByteNotation.h"

using kavrel::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 14) {
        return 0;
    }
    const std::string written = kavrel::WriteNotation(data, size);
    const kavrel::NotationBytes back = kavrel::ReadNotation(written, kavrel::NotationMode::Text);
    Require(back.Ok(), "written notation reads");
    Require(back.bytes.size() == size && std::equal(back.bytes.begin(), back.bytes.end(), data),
            "written notation reads back as the same bytes");

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (kavrel::NotationMode mode : {kavrel::NotationMode::Text, kavrel::NotationMode::Hex}) {
        const kavrel::NotationBytes read = kavrel::ReadNotation(text, mode);
        if (!read.Ok()) {
            Require(read.bytes.empty(), "nothing of a malformed input is used");
            Require(read.error.position >= 1 && read.error.position <= size,
                    "the error names a character of the input");
            Require(!kavrel::NotationErrorText(read.error).empty(), "the error says why");
            continue;
        }
        const std::string again = kavrel::WriteNotation(read.bytes.data(), read.bytes.size());
        const kavrel::NotationBytes reread =
            kavrel::ReadNotation(again, kavrel::NotationMode::Text);
        Require(reread.Ok() && reread.bytes == read.bytes, "read bytes write and read back");
    }
    return 0;
}
