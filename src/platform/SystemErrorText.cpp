#include "platform/SystemErrorText.h"

#include <langinfo.h>
#include <string.h>

#include <cerrno>
#include <string_view>

#include "platform/Cp932.h"

namespace kavrel {

std::string SystemErrorText(int error) {
    char buffer[512];
    buffer[0] = '\0';
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    if (text == nullptr) {
        return {};
    }
    std::string_view view(text);
    if (view.starts_with("Unknown error")) {
        return {};
    }
    const char* codeset = nl_langinfo(CODESET);
    if (codeset != nullptr && std::string_view(codeset) == "UTF-8") {
        return Utf8ToCp932(view);
    }
    // Outside a UTF-8 locale glibc gives ASCII texts, which code page 932 holds unchanged.
    return std::string(view);
}

}  // namespace kavrel
