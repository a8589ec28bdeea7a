// kavreld: the relay without a window, for servers, small boards and system services.

#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>

#include "app/InstanceNaming.h"
#include "app/RelayService.h"
#include "app/ServiceCommandLine.h"
#include "platform/HeapTuning.h"
#include "res/Version.h"

int main(int argc, char** argv) {
    using kavrel::ServiceCommandLine;
    kavrel::KeepLargeBlocksInHeap();
    // The user's language for the system's texts in the log and on standard error.
    std::setlocale(LC_ALL, "");
    const std::string name = kavrel::ApplicationName(argc > 0 ? argv[0] : "kavreld");

    ServiceCommandLine line = kavrel::ParseServiceCommandLine(argc, argv);
    switch (line.action) {
        case ServiceCommandLine::Action::Help:
            std::fputs(kavrel::ServiceUsage(name).c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case ServiceCommandLine::Action::Version:
            std::printf("%s %s\n", name.c_str(), KAVREL_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case ServiceCommandLine::Action::Refuse:
            std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name.c_str(), line.error.c_str(),
                         name.c_str());
            return 2;
        case ServiceCommandLine::Action::Run:
            break;
    }

    // A reader of standard output that goes away must not end the relay.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        std::perror(name.c_str());
        return 1;
    }
    std::string error;
    const int instanceArgc = static_cast<int>(line.instanceArgv.size()) - 1;
    std::optional<kavrel::StartedInstance> instance =
        kavrel::StartInstance(instanceArgc, line.instanceArgv.data(), error);
    if (!instance) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    kavrel::RelayService service(instance->info, STDOUT_FILENO);
    const int status = service.Run(error);
    if (status != 0) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    }
    return status;
}
