#pragma once
// The single entry point of the traffic log, as its emitters see it.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "log/DataBlock.h"
#include "log/LineFacts.h"

namespace kavrel {

class LogSink {
  public:
    virtual ~LogSink() = default;
    // `text` is a zero-terminated code page 932 line, `length` its length in bytes.
    virtual void AddLogLine(const char* text, std::size_t length) = 0;
    // The same line handed over whole, so a store may keep it without copying.
    virtual void AddLogLine(std::string&& line) { AddLogLine(line.c_str(), line.size()); }
    // A line that ends with a block's display text: `head` is the text before it. A sink
    // that keeps lines may keep the block unrendered; by default the line is made whole.
    // `facts` may carry the moment the block was read, which every output of the line then
    // shows, and the connection's timing.
    virtual void AddDataLine(std::string&& head, std::shared_ptr<const DataBlock> data,
                             const LineFacts& facts) {
        static_cast<void>(facts);
        std::string line = std::move(head);
        line.append(data->DisplayText());
        AddLogLine(std::move(line));
    }
    void AddDataLine(std::string&& head, std::shared_ptr<const DataBlock> data) {
        AddDataLine(std::move(head), std::move(data), LineFacts{});
    }
    // The lines logged between these (one event's, or one turn of the loop's) may go to
    // files together when the outermost batch ends, in one write. Nothing else about them
    // changes.
    virtual void BeginBatch() {}
    virtual void EndBatch() {}
};

// A batch of the lines logged while it lives.
class LogBatch {
  public:
    explicit LogBatch(LogSink& sink) : sink_(sink) { sink_.BeginBatch(); }
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
    ~LogBatch() { sink_.EndBatch(); }

  private:
    LogSink& sink_;
};

}  // namespace kavrel
