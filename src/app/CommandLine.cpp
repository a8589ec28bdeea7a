#include "app/ServiceCommandLine.h"

#include <string_view>

namespace kavrel {

ServiceCommandLine ParseServiceCommandLine(int argc, const char* const* argv) {
    ServiceCommandLine line;
    line.instanceArgv.push_back(argc > 0 && argv[0] != nullptr ? argv[0] : "kavreld");
    bool options = true;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view word = argv[i];
        if (options && word == "--") {
            options = false;
        } else if (options && (word == "--help" || word == "-h")) {
            line.action = ServiceCommandLine::Action::Help;
            return line;
        } else if (options && word == "--version") {
            line.action = ServiceCommandLine::Action::Version;
            return line;
        } else if (options && word.size() > 1 && word[0] == '-') {
            line.action = ServiceCommandLine::Action::Refuse;
            line.error = "unknown option '" + std::string(word) + "'";
            return line;
        } else {
            line.instanceArgv.push_back(argv[i]);
        }
    }
    line.instanceArgv.push_back(nullptr);
    return line;
}

std::string ServiceUsage(const std::string& name) {
    return "Usage: " + name +
           " [--] [suffix...]\n"
           "Relays TCP byte streams between two channels without a window, as the window\n"
           "kavrel does, for the instance named by the suffix (default: the first free\n"
           "number from 1 to 9). Reads Kavrel<suffix>.ini from the working directory and\n"
           "writes every log line to standard output.\n"
           "\n"
           "  -h, --help     show this help and exit\n"
           "      --version  show the version and exit\n"
           "\n"
           "SIGTERM or SIGINT closes every connection in order and exits with 0.\n"
           "Exit status 1: a channel could not be opened, or the relay stopped.\n"
           "Exit status 2: the command line was wrong.\n"
           "See kavreld(1).\n";
}

}  // namespace kavrel
