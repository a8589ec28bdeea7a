#pragma once
// The relay's keys of the per-instance settings file, read without a window: both
// channels' mode, port and address, the display and log options, and the keys for running
// unattended. The window's settings file and the service read them through here, so both
// see the same keys with the same defaults. Failures to read give defaults.

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/SettingsValues.h"

namespace kavrel {

// "TCPIP1" or "TCPIP2".
const char* ChannelSection(int channel);
// A text value, read whole: a value cut short (an ALLOW list above all) could mean
// something else than what the file says.
std::string ReadSettingText(const char* section, const char* key, const char* defaultValue,
                            const std::string& path);
// A number kept as text: the decimal integer at its start, read as port texts are.
std::int32_t ReadSettingNumber(const char* section, const char* key, const std::string& path);

struct ChannelSettings {
    bool server = true;             // "SRV_CLI": "SRV", else a client
    bool serial = false;            // "SRV_CLI": "SERIAL", a serial port (not a server)
    bool udp = false;               // "SRV_CLI": "UDPSRV" (a server) or "UDPCLI" (a client)
    bool rfc2217 = false;           // "SRV_CLI": "RFC2217", a client of a COM port server
    std::string port;               // "PORT"
    std::string address;            // "IP", shown only for a client
    std::string rememberedAddress;  // "IP" as read, shown again when a server turns client
};

// One channel's keys from `[TCPIP<channel>]`; `defaultPort` when PORT is missing.
ChannelSettings ReadChannelSettings(int channel, const char* defaultPort, const std::string& path);

// [DATA] LISTSAVE and DSPHEX into `values`; [START] is the window's alone.
void ReadOptionSettings(SettingsValues& values, const std::string& path);

// Every key the relay needs, into a SettingsValues and each channel's mode. A server
// channel's address stays empty.
struct RelaySettings {
    SettingsValues values;
    ChannelSettings channel[2];  // channels 1 and 2
    bool IsServer(int n) const { return channel[n - 1].server; }
};
RelaySettings ReadRelaySettings(const std::string& path);
// The keys that the relay and the window both read beyond the channels' own: access, serial
// lines, options, mode, capture, log format, running unattended and faults.
void ReadSharedSettings(SettingsValues& values, const std::string& path);

// ---- running unattended: [TCPIP1/2] RETRY, [DATA] SENDLIMIT ----

// Reads RETRY of both channels and SENDLIMIT into `values`; a missing or negative value is 0.
void ReadUnattendedSettings(SettingsValues& values, const std::string& path);
// Reads [FAULT1] and [FAULT2] into `values`; the first key of a section whose value is not
// one goes into BadFault.
void ReadFaultSettings(SettingsValues& values, const std::string& path);
// Reads FRAME and DECODE of both channels as the file has them (kept apart when absent); a value
// the relay cannot read keeps that channel from opening, with its line.
void ReadFramingSettings(SettingsValues& values, const std::string& path);
// Writes back the values that are not 0; a 0 leaves the file as it is, which reads as 0.
void WriteUnattendedSettings(const SettingsValues& values, const std::string& path);

// ---- a server channel's listen address and allowed peers: [TCPIP1/2] BIND, ALLOW; and
// TLS: [TCPIP1/2] TLS, CERT, KEY, CA, VERIFY, HANDSHAKELIMIT, [DATA] HANDSHAKELIMIT ----

// No control shows them: they go back to the file as they were read, and only when the
// file had them (absent is kept apart from empty). BIND, ALLOW or TLS given twice in a
// channel's section is noted in the values: that channel does not open.
void ReadServerAccessSettings(SettingsValues& values, const std::string& path);
void WriteServerAccessSettings(const SettingsValues& values, const std::string& path);

// [TCPIP1/2] UDPIDLE, kept as the file holds it.
void ReadUdpSettings(SettingsValues& values, const std::string& path);
void WriteUdpSettings(const SettingsValues& values, const std::string& path);

// [TCPIP1/2] RFC2217 and RFC2217CONTROL, kept as the file holds them.
void ReadComPortServerSettings(SettingsValues& values, const std::string& path);
void WriteComPortServerSettings(const SettingsValues& values, const std::string& path);

// ---- a serial channel: [TCPIP1/2] DEVICE, BAUD, DATA, PARITY, STOP, FLOW, DTR, RTS ----

// Kept as read, like the TLS keys: written back only when the file had them.
void ReadSerialSettings(SettingsValues& values, const std::string& path);
void WriteSerialSettings(const SettingsValues& values, const std::string& path);

// ---- [RELAY] PAIR: 1 is pair mode, anything else the hub ----

void ReadRelayModeSetting(SettingsValues& values, const std::string& path);
// Hub mode in a file without the key leaves the file as it was.
void WriteRelayModeSetting(const SettingsValues& values, const std::string& path);

// ---- [DATA] PCAP: 1 writes the capture file, anything else does not ----

void ReadCaptureSetting(SettingsValues& values, const std::string& path);
// Off in a file without the key leaves the file as it was.
void WriteCaptureSetting(const SettingsValues& values, const std::string& path);

// ---- [DATA] STAMP: "ms" or "us" adds the second's fraction to the stamps; [DATA] LISTTIME:
// 1 shows the time in the window's list; [DATA] TEXT: UTF8 shows blocks as UTF-8 text;
// [DATA] HISTORY: lines kept for ログ表示 ----

// STAMP and HISTORY are only read: the window has no control for them.
void ReadLogFormatSettings(SettingsValues& values, const std::string& path);
// LISTTIME off in a file without the key leaves the file as it was; so does a TEXT choice
// the file already says.
void WriteLogFormatSettings(const SettingsValues& values, const std::string& path);
// The digits STAMP's value asks for (case aside: "s" 0, "ms" 3, "us" 6); -1 for another value.
int StampDigitsOf(std::string_view value);
// TEXT's value, case aside: 1 for "UTF8" or "UTF-8", 0 for "CP932", "SJIS" or none; -1 for
// another value.
int TextUtf8Of(std::string_view value);
// HISTORY's value: the lines, kLogViewHistoryLines for none; -1 for anything but a number
// of lines from kDefaultHistoryLines (the least, what LOG保存 and the main list keep) to
// kMostHistoryLines.
constexpr int kDefaultHistoryLines = 200;
constexpr int kLogViewHistoryLines = 100000;
constexpr int kMostHistoryLines = 10000000;
int HistoryLinesOf(std::string_view value);

}  // namespace kavrel
