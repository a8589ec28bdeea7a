#pragma once
// The single entry point of the traffic log, as its emitters see it.

#include <cstddef>
#include <string>

namespace kavrel {

class LogSink {
  public:
    virtual ~LogSink() = default;
    // `text` is a zero-terminated code page 932 line, `length` its length in bytes.
    virtual void AddLogLine(const char* text, std::size_t length) = 0;
    // The same line handed over whole, so a store may keep it without copying.
    virtual void AddLogLine(std::string&& line) { AddLogLine(line.c_str(), line.size()); }
};

}  // namespace kavrel
