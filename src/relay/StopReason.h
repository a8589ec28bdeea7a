#pragma once
// Why the relay stopped, or why a channel could not be opened, as the relay knows it: the
// channel, what it could not open (a server's "SERVER", a client's destination and port)
// and the reason's text, which are also the fields of the *ER* line it logged for it.

#include <string>

#include "log/LogCatalogue.h"

namespace kavrel {

struct StopReason {
    int channel = 0;      // 0: nothing has failed
    std::string address;  // code page 932
    int port = 0;
    int error = 0;     // the errno value; EINVAL for settings that cannot work
    std::string text;  // code page 932; empty: no *ER* line told why
    // The port field instead of `port` when the port text's number is no port ("70000").
    std::string refusedPort = {};

    // The *ER* line that told why (code page 932), or empty.
    std::string ErrorLine() const {
        if (text.empty()) return std::string();
        if (refusedPort.empty()) {
            return FormatLogLine(LogEntry::OpenError, channel, address, port, text);
        }
        std::string line;
        FormatLogLine(line, LogEntry::OpenError, channel, address, refusedPort, text);
        return line;
    }
};

}  // namespace kavrel
