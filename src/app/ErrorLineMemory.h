#pragma once
// The service's traffic log as the relay sees it: every line goes on to the log, and the
// *ER* line that the latest events end with is kept, so that the reason that stops the
// service reaches standard error in the very words of its log line. A stop logs its *ER*
// line and then only the 切断 lines of what it closes; any other line after an *ER* line
// means that line is history, not the reason. Thread: the relay's thread only.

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
    void BeginBatch() override { log_.BeginBatch(); }
    void EndBatch() override { log_.EndBatch(); }

    // That *ER* line in UTF-8, for a terminal, or `otherwise` when there is none.
    std::string ReasonOr(const std::string& otherwise) const;

  private:
    void Remember(const char* text, std::size_t length);

    LogSink& log_;
    std::string reason_;  // code page 932, as logged
};

}  // namespace kavrel
