#pragma once
// The traffic log of the relay without a window: every line goes to an output descriptor
// (standard output) converted to UTF-8, after the day files' time stamp and followed by a
// line feed, in one write, so a pipe or the journal has it at once; while automatic saving
// is on, it also goes to the day's log file exactly as the window writes it.
//
// Output that cannot be written (a closed pipe, a full disk) is lost for the output; the
// relay goes on. The caller ignores SIGPIPE. Thread: the relay's thread only. The store
// keeps references to the auto-save option and the clock, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/Clock.h"
#include "log/DailyLogFile.h"
#include "log/LogSink.h"
#include "platform/Cp932Codec.h"

namespace kavrel {

class ServiceLog : public LogSink {
  public:
    ServiceLog(int outputFd, std::string logDirectory, const std::int32_t& autoSave,
               const Clock& clock);

    using LogSink::AddLogLine;
    void AddLogLine(const char* text, std::size_t length) override;

    // The output line of `text` at `local`: stamp, UTF-8 text, line feed. Without a local
    // time (null) the line goes out without its stamp.
    std::string OutputLine(const std::tm* local, const char* text, std::size_t length);

  private:
    int outputFd_;
    const std::int32_t& autoSave_;
    const Clock& clock_;
    DailyLogFile dailyFile_;
    Cp932Codec codec_;
};

}  // namespace kavrel
