#pragma once
// kavreld --list-streams FILE: a capture's TCP conversations on standard output, numbered
// as [REPLAY] STREAM= takes them, so that a replay can be set up without a window.

#include <string>

namespace kavrel {

// Returns the exit status: 0 listed, 1 the file could not be read whole (the reason on
// standard error, after `name`).
int ListStreams(const std::string& capture, const std::string& name);

}  // namespace kavrel
