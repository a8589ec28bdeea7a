#pragma once
// What the settings file and the rules file beside it hold that the program does not read,
// told on standard error in the user's language: one line each, after the program's name.
// The window and the service tell it alike, before they start.

#include <string>

namespace kavrel {

void TellSettingsWarnings(const std::string& programName, const std::string& settingsPath);

}  // namespace kavrel
