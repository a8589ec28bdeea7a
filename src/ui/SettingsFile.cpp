#include "ui/SettingsFile.h"

#include <optional>
#include <string>

#include "platform/IniFile.h"
#include "relay/PortNumber.h"
#include "ui/ControlIds.h"

namespace kavrel {
namespace {

// Texts are read into a buffer of this size, so at most one byte less of a value is used.
constexpr std::size_t kTextBuffer = 20480;

const char* ChannelSection(int channel) {
    return channel == 1 ? "TCPIP1" : "TCPIP2";
}

std::string ReadText(const char* section, const char* key, const char* defaultValue,
                     const std::string& path) {
    return GetPrivateProfileString(section, key, defaultValue, kTextBuffer, path);
}

// A number kept as text: the decimal integer at its start, read as port texts are.
std::int32_t ReadNumberInText(const char* section, const char* key, const std::string& path) {
    return PortNumber(ReadText(section, key, "0", path));
}

void ReadChannel(SettingsWindow& window, int channel, const char* defaultPort,
                 const std::string& path) {
    const char* section = ChannelSection(channel);
    window.EnableControl(ids::Server(channel), true);
    window.EnableControl(ids::Client(channel), true);
    window.Values().Port(channel) = ReadText(section, "PORT", defaultPort, path);
    std::string mode = ReadText(section, "SRV_CLI", "SRV", path);
    if (mode == "SRV") {
        window.CheckRadio(ids::Server(channel));
        window.EnableControl(ids::Address(channel), false);
        // A server shows no address; the remembered one comes back when it turns client.
        window.RememberedAddress(channel) = ReadText(section, "IP", "127.0.0.1", path);
    } else {
        window.CheckRadio(ids::Client(channel));
        window.EnableControl(ids::Address(channel), true);
        std::string address = ReadText(section, "IP", "127.0.0.1", path);
        window.Values().Address(channel) = address;
        window.RememberedAddress(channel) = address;
    }
}

void WriteChannel(SettingsWindow& window, int channel, const std::string& path) {
    const char* section = ChannelSection(channel);
    const WindowValues& values = window.Values();
    WritePrivateProfileString(section, "PORT", values.Port(channel), path);
    WritePrivateProfileString(section, "IP", values.Address(channel), path);
    WritePrivateProfileString(section, "SRV_CLI",
                              window.IsChecked(ids::Server(channel)) ? "SRV" : "CLI", path);
}

// The listen address and allowed peers of a server channel: no control shows them, so they
// go back to the file as they were read, and only when the file had them.

// A value never holds a line break, so this default tells a missing key from an empty one.
const char kMissing[] = "\n";

void ReadOptionalText(std::optional<std::string>& into, const char* section, const char* key,
                      const std::string& path) {
    std::string value = ReadText(section, key, kMissing, path);
    if (value == kMissing) {
        into.reset();
    } else {
        into = std::move(value);
    }
}

void WriteOptionalText(const std::optional<std::string>& value, const char* section,
                       const char* key, const std::string& path) {
    if (value) {
        WritePrivateProfileString(section, key, *value, path);
    }
}

void ReadListenerKeys(WindowValues& values, int channel, const std::string& path) {
    ReadOptionalText(values.Bind(channel), ChannelSection(channel), "BIND", path);
    ReadOptionalText(values.Allow(channel), ChannelSection(channel), "ALLOW", path);
}

void WriteListenerKeys(const WindowValues& values, int channel, const std::string& path) {
    WriteOptionalText(values.Bind(channel), ChannelSection(channel), "BIND", path);
    WriteOptionalText(values.Allow(channel), ChannelSection(channel), "ALLOW", path);
}

const char* Flag(std::int32_t value) {
    return value != 0 ? "1" : "0";
}

// 1対1中継: 1 is pair mode; anything else is the hub, the default.
void ReadRelayMode(WindowValues& values, const std::string& path) {
    values.pairMode = ReadNumberInText("RELAY", "PAIR", path) == 1 ? 1 : 0;
}

// Hub mode in a file without the key leaves the file as it was.
void WriteRelayMode(const WindowValues& values, const std::string& path) {
    const bool present = ReadText("RELAY", "PAIR", kMissing, path) != kMissing;
    if (present || values.pairMode != 0) {
        WritePrivateProfileString("RELAY", "PAIR", Flag(values.pairMode), path);
    }
}

}  // namespace

void ReadSettings(SettingsWindow& window, const std::string& path) {
    int x = GetPrivateProfileInt("POS", "XPOS", 0, path);
    int y = GetPrivateProfileInt("POS", "YPOS", 0, path);
    int width = GetPrivateProfileInt("POS", "WIDTH", 0, path);
    int height = GetPrivateProfileInt("POS", "HEIGHT", 0, path);
    window.PlaceWindow(x, y, width, height, width >= 1 && height >= 1);

    ReadChannel(window, 1, "4000", path);
    ReadChannel(window, 2, "4001", path);
    ReadListenerKeys(window.Values(), 1, path);
    ReadListenerKeys(window.Values(), 2, path);

    WindowValues& values = window.Values();
    values.autoConnect = ReadNumberInText("START", "CONECT", path);
    values.iconifyAtStart = ReadNumberInText("START", "ICON", path);
    values.autoSave = ReadNumberInText("DATA", "LISTSAVE", path);
    values.hexDisplay = ReadNumberInText("DATA", "DSPHEX", path);
    ReadRelayMode(values, path);
}

void WriteSettings(SettingsWindow& window, const std::string& path, std::int32_t settingsLock) {
    WindowRect rect = window.OuterRect();
    // Differences in 64 bits: a rectangle from the window system cannot overflow them.
    std::int64_t width = static_cast<std::int64_t>(rect.right) - rect.left;
    std::int64_t height = static_cast<std::int64_t>(rect.bottom) - rect.top;
    WritePrivateProfileString("POS", "XPOS", std::to_string(rect.left), path);
    WritePrivateProfileString("POS", "YPOS", std::to_string(rect.top), path);
    WritePrivateProfileString("POS", "WIDTH", std::to_string(width), path);
    WritePrivateProfileString("POS", "HEIGHT", std::to_string(height), path);

    WriteChannel(window, 1, path);
    WriteChannel(window, 2, path);
    WriteListenerKeys(window.Values(), 1, path);
    WriteListenerKeys(window.Values(), 2, path);

    const WindowValues& values = window.Values();
    WritePrivateProfileString("START", "CONECT", Flag(values.autoConnect), path);
    WritePrivateProfileString("START", "ICON", Flag(values.iconifyAtStart), path);
    WritePrivateProfileString("DATA", "LISTSAVE", std::to_string(values.autoSave), path);
    WritePrivateProfileString("DATA", "DSPHEX", std::to_string(values.hexDisplay), path);
    WritePrivateProfileString("SETTING", "DISABLE", Flag(settingsLock), path);
    WriteRelayMode(values, path);
}

std::int32_t ReadSettingsLock(const std::string& path) {
    return ReadNumberInText("SETTING", "DISABLE", path);
}

}  // namespace kavrel
