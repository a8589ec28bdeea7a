#include "app/ErrorLineMemory.h"

#include <string_view>
#include <utility>

#include "platform/Cp932.h"

namespace kavrel {
namespace {
constexpr std::string_view kErrorTag = "*ER*";
}  // namespace

void ErrorLineMemory::Remember(const char* text, std::size_t length) {
    const std::string_view line(text, length);
    if (line.starts_with(kErrorTag)) newest_.assign(line);
}

void ErrorLineMemory::AddLogLine(const char* text, std::size_t length) {
    Remember(text, length);
    log_.AddLogLine(text, length);
}

void ErrorLineMemory::AddLogLine(std::string&& line) {
    Remember(line.data(), line.size());
    log_.AddLogLine(std::move(line));
}

// A data line is a Received or Sent line, never an error.
void ErrorLineMemory::AddDataLine(std::string&& head, std::shared_ptr<const DataBlock> data) {
    log_.AddDataLine(std::move(head), std::move(data));
}

std::string ErrorLineMemory::NewestUtf8() const {
    return Cp932ToUtf8(newest_);
}

}  // namespace kavrel
