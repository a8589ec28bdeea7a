#pragma once
// The service's traffic log as the relay sees it: every line goes on to the log, and the
// newest *ER* line is kept, so that the reason that stops the service reaches standard
// error in the very words of its log line. Thread: the relay's thread only.

#include <cstddef>
#include <memory>
#include <string>

#include "log/LogSink.h"

namespace kavrel {

class ErrorLineMemory : public LogSink {
  public:
    // `log` must outlive this object.
    explicit ErrorLineMemory(LogSink& log) : log_(log) {}

    void AddLogLine(const char* text, std::size_t length) override;
    void AddLogLine(std::string&& line) override;
    void AddDataLine(std::string&& head, std::shared_ptr<const DataBlock> data) override;

    // The newest *ER* line in UTF-8, for a terminal; empty before the first.
    std::string NewestUtf8() const;

  private:
    void Remember(const char* text, std::size_t length);

    LogSink& log_;
    std::string newest_;  // code page 932, as logged
};

}  // namespace kavrel
