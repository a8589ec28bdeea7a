#pragma once
// The per-instance settings file: the window's place and size, both channels' mode, port
// and address, the four options, the relay mode and the settings lock. Read once while the window
// initialises, written once when the user confirms the exit. Runs on the window's thread.
// Failures to read give defaults; failures to write are ignored, as the exit goes on.

#include <cstdint>
#include <string>

#include "ui/SettingsWindow.h"

namespace kavrel {

// Places the window, fills its values and remembered addresses, checks one radio button of
// each channel and enables or disables the address edits. Does not touch the edits and
// check boxes: the caller writes the values into them afterwards.
void ReadSettings(SettingsWindow& window, const std::string& path);

// Writes every key from the window's current rectangle, values and radio buttons; the
// caller has read the controls into the values first.
void WriteSettings(SettingsWindow& window, const std::string& path, std::int32_t settingsLock);

// The settings lock flag ("SETTING"/"DISABLE"); anything other than 0 means locked.
std::int32_t ReadSettingsLock(const std::string& path);

}  // namespace kavrel
