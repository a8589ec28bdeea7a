#pragma once
// A day file's data lines written as a capture file, by the relay's own capture writer
// (CaptureFile): each connection a TCP stream between its peer and the relay's end, which
// the day file does not record (0.0.0.0 or ::, port 0), its Received blocks from the peer
// and its Sent blocks to it, each stamped with its line's time. A connection opens at its
// 接続 line (or its first data line, for a file that begins inside it) and ends with FIN at its
// 切断 line; channel 1's peers connected to the relay, the relay connected to channel 2's.
// Other lines are left out. One thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/CaptureFile.h"
#include "log/LogLine.h"

namespace kavrel {

class LinesToCapture {
  public:
    // Writes to the file `path` (created or appended to).
    explicit LinesToCapture(const std::string& path);
    ~LinesToCapture();

    void Add(const LogLine& line);
    // Writes what is buffered; false, with the writer's own words in `error`, when the file
    // could not be written.
    bool Finish(std::string& error);

  private:
    class LineClock;
    class Errors;
    std::unique_ptr<LineClock> clock_;
    std::unique_ptr<Errors> errors_;
    std::unique_ptr<CaptureFile> capture_;
    std::map<std::string, std::uint64_t> open_;  // by "channel address port"
    std::uint64_t next_ = 1;
};

}  // namespace kavrel
