// kavrel-log: the day log files' lines that a filter takes, from the shell.

#include <clocale>

#include "app/InstanceNaming.h"
#include "app/LogCommand.h"
#include "app/Translation.h"
#include "res/Version.h"

int main(int argc, char** argv) {
    // The user's language for the messages and the system's texts on standard error.
    std::setlocale(LC_ALL, "");
    kavrel::StartTranslation();
    const std::string name = kavrel::ApplicationName(argc > 0 ? argv[0] : "kavrel-log");
    return kavrel::RunLogCommand(argc, argv, name, KAVREL_VERSION);
}
