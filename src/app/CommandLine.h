#pragma once
// The service's command line: options as Linux programs take them, and the words that
// name the instance. "--" ends the options, so a suffix may begin with a dash.

#include <string>
#include <vector>

namespace kavrel {

struct ServiceCommandLine {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    // Run: argv[0] and the suffix's words, as instance naming takes a command line.
    std::vector<const char*> instanceArgv;
    // Refuse: the one-line reason.
    std::string error;
};

ServiceCommandLine ParseServiceCommandLine(int argc, const char* const* argv);

// The text of --help, for the program named `name`.
std::string ServiceUsage(const std::string& name);

}  // namespace kavrel
