#include "app/KavrelApp.h"

#include <QApplication>
#include <QTranslator>
#include <QtGlobal>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/CommandLine.h"
#include "app/QtJapaneseTexts.h"
#include "app/SettingsWarningLines.h"
#include "app/Translation.h"
#include "platform/SystemErrorText.h"
#include "res/Version.h"
#include "ui/MainWindow.h"
#include "ui/WindowRoot.h"

namespace kavrel {
namespace {

// Qt ends the process with lines of its own and abort() when it finds no display to draw
// on; the start says so in one line and ends with status 1 instead. Qt's other messages
// while it starts are its guesses on the way (a platform plugin it tried first).
void NoDisplayEndsTheStart(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type != QtFatalMsg) return;
    const char* display = std::getenv("DISPLAY");
    const std::string which = display != nullptr && *display != '\0'
                                  ? std::string("DISPLAY=") + display
                                  : std::string(Tr("DISPLAY is not set"));
    std::fprintf(
        stderr, "%s: %s\n", program_invocation_short_name,
        Fill(Tr("cannot open the window: no display can be reached (%s)"), {which}).c_str());
    std::_Exit(1);
}

}  // namespace

int KavrelApp::Run(int argc, char** argv) {
    // The user's language for system texts in the refusal line; Qt sets the same later.
    std::setlocale(LC_ALL, "");
    // The window's system texts are Japanese, which the LANGUAGE list would override.
    unsetenv("LANGUAGE");
    LoadSystemErrorTexts();
    StartTranslation();

    // The command line comes first, so that --help, --version and a refused command line
    // need no display; then the display, so that a window that cannot be shown creates
    // nothing; then the instance.
    const std::string name = ApplicationName(argc > 0 ? argv[0] : nullptr);
    const CommandLine line = ParseCommandLine(argc, argv);
    const int answered = AnswerWithoutRunning(line, name, WindowUsage(name), KAVREL_VERSION);
    if (answered >= 0) return answered;

    // Every argument belongs to the instance suffix, so Qt is shown none of them (it
    // would take options such as -style or -reverse for itself).
    // Qt keeps pointers to both for the application's life; both outlive it here.
    char fallbackName[] = "kavrel";
    char* fallbackArgv[] = {fallbackName, nullptr};
    int qtArgc = 1;
    qInstallMessageHandler(NoDisplayEndsTheStart);
    QApplication app(qtArgc, argc > 0 ? argv : fallbackArgv);
    qInstallMessageHandler(nullptr);

    std::string error;
    const int instanceArgc = static_cast<int>(line.instanceArgv.size()) - 1;
    std::optional<StartedInstance> started =
        StartInstance(instanceArgc, line.instanceArgv.data(), error);
    if (!started) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    instance_.emplace(std::move(*started));
    // A typo in the file is told where whoever started the window can see it.
    TellSettingsWarnings(name, instance_->info.settingsPath);

    // The whole window is Japanese, so Qt's own texts are too. Without the translation
    // they stay English, and nothing is said.
    QTranslator qtTexts;
    InstallQtJapaneseTexts(qtTexts, QtTranslationsFolder());
    UseJapaneseLocale();
    // Lets a Wayland desktop match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(KAVREL_DESKTOP_ID));

    WindowRoot root(instance_->info);
    MainWindow& window = root.Window();
    // Not exec(): a modal main window would block every other window of the program, the
    // tray icon's own on an XEmbed tray among them, whose menu and tooltip never opened.
    // The window ends the program itself (ExitProgram), hidden or not.
    QApplication::setQuitOnLastWindowClosed(false);
    window.show();
    return QApplication::exec();
}

}  // namespace kavrel
