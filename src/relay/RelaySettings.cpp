#include "relay/RelaySettings.h"

#include <cstdint>
#include <string>

#include "platform/IniFile.h"
#include "relay/PortNumber.h"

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

// Seconds; anything below 1 turns the feature off.
std::int32_t ReadSeconds(const char* section, const char* key, const std::string& path) {
    const std::int32_t seconds = ReadNumberInText(section, key, path);
    return seconds > 0 ? seconds : 0;
}

}  // namespace

ChannelSettings ReadChannelSettings(int channel, const char* defaultPort, const std::string& path) {
    const char* section = ChannelSection(channel);
    ChannelSettings settings;
    settings.port = ReadText(section, "PORT", defaultPort, path);
    settings.server = ReadText(section, "SRV_CLI", "SRV", path) == "SRV";
    settings.rememberedAddress = ReadText(section, "IP", "127.0.0.1", path);
    if (!settings.server) {
        settings.address = settings.rememberedAddress;
    }
    return settings;
}

RelaySettings ReadRelaySettings(const std::string& path) {
    RelaySettings settings;
    WindowValues& values = settings.values;
    const char* defaultPorts[] = {"4000", "4001"};
    for (int n : {1, 2}) {
        ChannelSettings& channel = settings.channel[n - 1];
        channel = ReadChannelSettings(n, defaultPorts[n - 1], path);
        values.Port(n) = channel.port;
        values.Address(n) = channel.address;
    }
    ReadOptionSettings(values, path);
    ReadUnattendedSettings(values, path);
    return settings;
}

void ReadOptionSettings(WindowValues& values, const std::string& path) {
    values.autoConnect = ReadNumberInText("START", "CONECT", path);
    values.iconifyAtStart = ReadNumberInText("START", "ICON", path);
    values.autoSave = ReadNumberInText("DATA", "LISTSAVE", path);
    values.hexDisplay = ReadNumberInText("DATA", "DSPHEX", path);
}

void ReadUnattendedSettings(WindowValues& values, const std::string& path) {
    values.retry1 = ReadSeconds(ChannelSection(1), "RETRY", path);
    values.retry2 = ReadSeconds(ChannelSection(2), "RETRY", path);
    values.sendLimit = ReadSeconds("DATA", "SENDLIMIT", path);
}

void WriteUnattendedSettings(const WindowValues& values, const std::string& path) {
    for (int n : {1, 2}) {
        if (values.Retry(n) != 0) {
            WritePrivateProfileString(ChannelSection(n), "RETRY", std::to_string(values.Retry(n)),
                                      path);
        }
    }
    if (values.sendLimit != 0) {
        WritePrivateProfileString("DATA", "SENDLIMIT", std::to_string(values.sendLimit), path);
    }
}

}  // namespace kavrel
