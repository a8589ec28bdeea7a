#include "log/ServiceLog.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "log/LogStamp.h"

namespace kavrel {

ServiceLog::ServiceLog(int outputFd, std::string logDirectory, const std::int32_t& autoSave,
                       const Clock& clock)
    : outputFd_(outputFd),
      autoSave_(autoSave),
      clock_(clock),
      dailyFile_(std::move(logDirectory), clock) {}

std::string ServiceLog::OutputLine(const std::tm* local, const char* text, std::size_t length) {
    char stamp[kLogStampLength + 1];
    std::string line;
    if (local != nullptr && FormatLogStamp(*local, stamp)) {
        line.assign(stamp, kLogStampLength);
    }
    line += codec_.ToUtf8(std::string_view(text, length));
    line += '\n';
    return line;
}

void ServiceLog::AddLogLine(const char* text, std::size_t length) {
    std::tm local{};
    const bool known = clock_.LocalNow(local);
    const std::string line = OutputLine(known ? &local : nullptr, text, length);
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(outputFd_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // lost for the output, as the log files lose lines they cannot take
        }
        written += static_cast<std::size_t>(n);
    }
    if (autoSave_ != 0 && known) {
        dailyFile_.Append(local, text, length);  // the output's stamp, to the second
    }
}

}  // namespace kavrel
