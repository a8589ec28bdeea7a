#pragma once
// The command line of both programs: options as Linux programs take them, and the words
// that name the instance. "--" ends the options, so a suffix may begin with a dash.
// Parsing creates nothing and needs no display.

#include <string>
#include <vector>

namespace kavrel {

struct CommandLine {
    enum class Action { Run, Help, Version, Refuse, ListStreams };
    Action action = Action::Run;
    // Run: argv[0] and the suffix's words, as instance naming takes a command line.
    std::vector<const char*> instanceArgv;
    // Refuse: the one-line reason.
    std::string error;
    // ListStreams: the capture whose TCP conversations are listed (for [REPLAY] STREAM=).
    std::string capture;
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// The texts of --help for the window and for the service, for the program named `name`.
std::string WindowUsage(const std::string& name);
std::string ServiceUsage(const std::string& name);

// Answers --help, --version and --list-streams on standard output and a refused line on standard
// error. Returns the exit status when the program ends here, or -1 when it runs.
int AnswerWithoutRunning(const CommandLine& line, const std::string& name, const std::string& usage,
                         const char* version);

}  // namespace kavrel
