#include "app/KavrelApp.h"

#include <QApplication>
#include <QTranslator>
#include <clocale>
#include <cstdio>
#include <string>

#include "app/QtJapaneseTexts.h"
#include "res/Version.h"
#include "ui/MainWindow.h"

namespace kavrel {

int KavrelApp::Run(int argc, char** argv) {
    // The user's language for system texts in the refusal line; Qt sets the same later.
    std::setlocale(LC_ALL, "");

    // The instance comes first, so that a refused command line needs no display.
    std::string error;
    std::optional<StartedInstance> started = StartInstance(argc, argv, error);
    if (!started) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    instance_.emplace(std::move(*started));

    // Every argument belongs to the instance suffix, so Qt is shown none of them (it
    // would take options such as -style or -reverse for itself).
    // Qt keeps pointers to both for the application's life; both outlive it here.
    char fallbackName[] = "kavrel";
    char* fallbackArgv[] = {fallbackName, nullptr};
    int qtArgc = 1;
    QApplication app(qtArgc, argc > 0 ? argv : fallbackArgv);
    // The whole window is Japanese, so Qt's own texts are too. Without the translation
    // they stay English, and nothing is said.
    QTranslator qtTexts;
    InstallQtJapaneseTexts(qtTexts, QtTranslationsFolder());
    // Lets a Wayland desktop match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(KAVREL_DESKTOP_ID));

    MainWindow window(instance_->info);
    window.exec();
    return 0;
}

}  // namespace kavrel
