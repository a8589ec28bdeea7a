/*
 * Steps through the text by whole characters until the next would pass the limit.
 */
#include "ui/Cp932Cut.h"

#include "platform/Cp932.h"

namespace kavrel {

std::string CutCp932(std::string_view text, std::size_t maxBytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t width =
            IsLeadByte(static_cast<unsigned char>(text[end])) && end + 1 < text.size() ? 2 : 1;
        // Two double-byte characters with a limit of 3 keep 2 bytes.
        if (end + width > maxBytes) break;
        end += width;
    }
    return std::string(text.substr(0, end));
}

}  // namespace kavrel
