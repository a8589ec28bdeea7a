#include "log/ServiceLog.h"

#include <string_view>
#include <utility>

#include "log/LogStamp.h"
#include "platform/FileWriting.h"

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
    // A line the output cannot take is lost for it, as the log files lose such lines.
    WriteAll(outputFd_, OutputLine(known ? &local : nullptr, text, length));
    if (autoSave_ != 0 && known) {
        dailyFile_.Append(local, text, length);  // the output's stamp, to the second
    }
}

}  // namespace kavrel
