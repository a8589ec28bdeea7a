#pragma once
// kavrel-log: the lines of day log files that a filter takes, printed as they are, as CSV or
// as JSON lines, or counted, over the indexed reader, so that a file of any size is read
// in one pass with little memory. Exits as grep does: 0 when a line matched, 1 when none
// did, 2 on an error (a file not read to its end among them).

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel {

std::string LogCommandUsage(const std::string& name);

// "YYYY/MM/DD[ hh:mm[:ss[.fff]]]" (or with '-' and 'T'): the moment in epoch nanoseconds,
// in the local time zone; "hh:mm[:ss]": `second` of the local day, `epoch` -1. False for
// anything else.
bool ParseLogTime(std::string_view text, std::int64_t& epoch, int& second);

// Runs the program with its command line; the exit status.
int RunLogCommand(int argc, char** argv, const std::string& name, const char* version);

}  // namespace kavrel
