#pragma once
// kavreld --list-streams FILE: a capture's TCP and UDP conversations on standard output, numbered
// as [REPLAY] STREAM= takes them, so that a replay can be set up without a window.

#include <string>

namespace kavrel {

// Returns the exit status: 0 listed (packets that could not be read and were left out
// counted in one line on standard error), 1 the file could not be read (the reason on
// standard error, after `name`).
int ListStreams(const std::string& capture, const std::string& name);

}  // namespace kavrel
