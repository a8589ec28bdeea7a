#pragma once
// Which instance of the relay this process is: the suffix from the command line or the
// first free number, the marker that tells later instances this one runs, and the two
// per-instance paths in the working directory. Runs once, at start-up, before any window.
//
// Encodings: the arguments, the working directory and the paths are file-system bytes
// (the locale's encoding, UTF-8), used unchanged for file names and the marker name, so
// that two instances share a marker exactly when they share their files; so is the
// application name. Only the suffix handed to the window is converted to code page 932,
// the encoding of every text of the core, for the window's title.

#include <optional>
#include <string>

#include "platform/InstanceInfo.h"
#include "platform/InstanceMarker.h"

namespace kavrel {

struct StartedInstance {
    InstanceInfo info;
    // Held for the life of the process; none when another process already holds the name
    // (this instance then runs anyway and shares that one's files).
    std::optional<InstanceMarker> marker;
};

// The arguments after the program's name joined with single blanks, with blanks, tabs and
// line ends removed at both ends; quotes and inner blanks stay.
std::string SuffixFromArguments(int argc, const char* const* argv);

// The first of "1" to "9" whose marker no process holds; "9" when all are held.
std::string AutomaticSuffix();

// The program file's name without folder and extension, as the file system spells it.
std::string ApplicationName(const char* programPath);

// The whole instance step. Refuses (nullopt, with a one-line reason in `error`) a suffix
// that makes the marker name longer than 255 bytes or the settings file name longer than
// a file name may be, and a working directory that does not fit 1024 bytes or cannot be
// read: running on with shortened names would mix up instances' files.
std::optional<StartedInstance> StartInstance(int argc, const char* const* argv, std::string& error);

}  // namespace kavrel
