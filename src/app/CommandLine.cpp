/*
 * Splits a command line into an action and the words that name the instance, then answers the
 * actions that do not start the relay. ParseCommandLine only decides and prints nothing;
 * AnswerWithoutRunning acts on its result and gives the exit status. The first option that ends
 * the program settles the action and the rest is not read, so "--help --bogus" shows the help.
 */
#include "app/CommandLine.h"

#include <cstdio>
#include <string_view>

#include "app/StreamListing.h"
#include "app/Translation.h"

namespace kavrel {

// The result keeps the argv pointers of the suffix words without copying the text, so argv must
// outlive it.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    // A program can be started with an empty argv; the fallback keeps the first entry from being
    // null.
    line.instanceArgv.push_back(argc > 0 && argv[0] != nullptr ? argv[0] : "kavrel");
    bool options = true;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view word = argv[i];
        // Only the first "--" is dropped. After it every word belongs to the suffix, a second "--"
        // included.
        if (options && word == "--") {
            options = false;
        } else if (options && (word == "--help" || word == "-h")) {
            line.action = CommandLine::Action::Help;
            return line;
        } else if (options && word == "--version") {
            line.action = CommandLine::Action::Version;
            return line;
        } else if (options && word == "--list-streams") {
            // The next word is taken as the file name whatever it looks like, even with a leading
            // dash.
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                line.action = CommandLine::Action::Refuse;
                line.error = Fill(Tr("option '%s' needs a capture file"), {word});
                return line;
            }
            line.action = CommandLine::Action::ListStreams;
            line.capture = argv[i + 1];
            // A lone "-" is no option and falls through to the suffix words, as an empty word
            // does.
            return line;
        } else if (options && word.size() > 1 && word[0] == '-') {
            line.action = CommandLine::Action::Refuse;
            line.error = Fill(Tr("unknown option '%s'"), {word});
            return line;
        } else {
            line.instanceArgv.push_back(argv[i]);
        }
    }
    // Closes the list with a null, as main's argv is closed. Only the Run path gets here, and the
    // null makes the vector one longer than the number of words.
    line.instanceArgv.push_back(nullptr);
    return line;
}

std::string WindowUsage(const std::string& name) {
    return Fill(Tr("Usage: %s [--] [suffix...]\n"
                   "Relays TCP byte streams between two channels and shows every event in a "
                   "window,\n"
                   "for the instance named by the suffix (default: the first free number from 1 "
                   "to\n"
                   "9). Keeps Kavrel<suffix>.ini and the log folder Log<suffix> in the working\n"
                   "directory.\n"
                   "\n"
                   "  -h, --help     show this help and exit\n"
                   "      --version  show the version and exit\n"
                   "\n"
                   "Exit status 1: the instance could not start; 2: the command line was wrong.\n"
                   "See kavrel(1); kavreld(1) runs the relay without a window.\n"),
                {name});
}

std::string ServiceUsage(const std::string& name) {
    return Fill(Tr("Usage: %s [--] [suffix...]\n"
                   "Relays TCP byte streams between two channels without a window, as the "
                   "window\n"
                   "kavrel does, for the instance named by the suffix (default: the first free\n"
                   "number from 1 to 9). Reads Kavrel<suffix>.ini from the working directory "
                   "and\n"
                   "writes every log line to standard output.\n"
                   "\n"
                   "  -h, --help     show this help and exit\n"
                   "      --version  show the version and exit\n"
                   "      --list-streams FILE\n"
                   "                 list the TCP conversations of a capture file, numbered\n"
                   "                 as [REPLAY] STREAM= takes them, and exit\n"
                   "\n"
                   "SIGTERM or SIGINT closes every connection in order and exits with 0.\n"
                   "Exit status 1: a channel could not be opened, or the relay stopped.\n"
                   "Exit status 2: the command line was wrong.\n"
                   "See kavreld(1).\n"),
                {name});
}

int AnswerWithoutRunning(const CommandLine& line, const std::string& name, const std::string& usage,
                         const char* version) {
    switch (line.action) {
        case CommandLine::Action::Help:
            // Printed with fputs, so a percent sign in the program's name is not read as a format.
            std::fputs(usage.c_str(), stdout);
            // Standard output may be buffered, so a failed write, such as to a full disk, can show
            // only at the flush; it then gives status 1.
            return std::fflush(stdout) == 0 ? 0 : 1;
        case CommandLine::Action::Version:
            std::printf("%s %s\n", name.c_str(), version);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case CommandLine::Action::Refuse:
            std::fputs(Fill(Tr("%s: %s\nTry '%s --help'.\n"), {name, line.error, name}).c_str(),
                       stderr);
            return 2;
        case CommandLine::Action::ListStreams:
            return ListStreams(line.capture, name);
        case CommandLine::Action::Run:
            break;
    }
    // Negative, so it cannot be mistaken for the 0, 1 or 2 returned above.
    return -1;
}

}  // namespace kavrel
