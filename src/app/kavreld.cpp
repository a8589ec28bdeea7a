// kavreld: the relay without a window, for servers, small boards and system services.

#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/CommandLine.h"
#include "app/InstanceNaming.h"
#include "app/RelayService.h"
#include "app/ServiceControl.h"
#include "app/ServiceStartLine.h"
#include "app/SettingsWarningLines.h"
#include "app/Translation.h"
#include "platform/HeapTuning.h"
#include "platform/SystemErrorText.h"
#include "res/Version.h"

int main(int argc, char** argv) {
    kavrel::KeepLargeBlocksInHeap();
    // The user's language for the system's texts on standard error; the log's are Japanese,
    // which the LANGUAGE list would override.
    std::setlocale(LC_ALL, "");
    unsetenv("LANGUAGE");
    kavrel::LoadSystemErrorTexts();
    kavrel::StartTranslation();
    const std::string name = kavrel::ApplicationName(argc > 0 ? argv[0] : "kavreld");

    const kavrel::CommandLine line = kavrel::ParseCommandLine(argc, argv);
    const int answered =
        kavrel::AnswerWithoutRunning(line, name, kavrel::ServiceUsage(name), KAVREL_VERSION);
    if (answered >= 0) return answered;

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
    const std::string& settingsPath = instance->info.settingsPath;
    kavrel::TellSettingsWarnings(name, settingsPath);
    std::fprintf(
        stderr, "%s\n",
        kavrel::ServiceStartLine(name, instance->info, kavrel::InspectSettingsFile(settingsPath),
                                 kavrel::ReadRelaySettings(settingsPath),
                                 kavrel::ServiceControl::Read(settingsPath).address)
            .c_str());
    kavrel::RelayService service(instance->info, STDOUT_FILENO, name);
    const int status = service.Run(error);
    if (status != 0) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    }
    return status;
}
