#pragma once
// The instance's settings that the relay and the service run from, as the settings file
// holds them; the window keeps them beside its own (ui/WindowValues.h) and exchanges them
// with its controls. Texts are code page 932.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "log/DisplayEncoding.h"
#include "relay/LinkFaults.h"

namespace kavrel {

// A channel's TLS keys as the settings file holds them, kept like BIND and ALLOW: absent
// when the file has no such key.
struct TlsTexts {
    std::optional<std::string> tls;             // "TLS": 1 ends (server) or starts (client) TLS
    std::optional<std::string> cert;            // "CERT": a server's certificate chain, PEM
    std::optional<std::string> key;             // "KEY": a server's private key, PEM
    std::optional<std::string> ca;              // "CA": a client's trusted certificates, PEM
    std::optional<std::string> verify;          // "VERIFY": 0 takes any server (test set-ups only)
    std::optional<std::string> handshakeLimit;  // "HANDSHAKELIMIT": seconds
    std::optional<std::string> ciphers;         // "CIPHERS": TLS 1.2 suites, OpenSSL's syntax
    std::optional<std::string> cipherSuites;    // "CIPHERSUITES": TLS 1.3 suites
    std::optional<std::string> minVersion;      // "MINVERSION": 1.2 or 1.3
};

// A serial channel's keys as the settings file holds them, kept like the TLS keys; `chosen`
// is SRV_CLI=SERIAL.
struct SerialTexts {
    bool chosen = false;
    std::optional<std::string> device;  // "DEVICE": the path, /dev/serial/by-id/... at best
    std::optional<std::string> baud;    // "BAUD": 300 ... 921600, 9600 when absent
    std::optional<std::string> data;    // "DATA": 5 ... 8
    std::optional<std::string> parity;  // "PARITY": N, E, O, M or S
    std::optional<std::string> stop;    // "STOP": 1 or 2
    std::optional<std::string> flow;    // "FLOW": NONE, RTSCTS or XONXOFF
    std::optional<std::string> dtr;     // "DTR": 1 raises it at open (the default), 0 lowers it
    std::optional<std::string> rts;     // "RTS": the same
};

// One channel's part of the settings.
struct ChannelValues {
    std::string address;  // a client channel's destination address
    std::string port;     // port number text
    // A server channel's listen address ("BIND") and allowed peers ("ALLOW") as the settings
    // file holds them; no control shows them. Absent (not merely empty) when the file has
    // no such key, so that writing the file back adds none.
    std::optional<std::string> bind;
    std::optional<std::string> allow;
    std::int32_t retry = 0;  // seconds between a client channel's connection attempts; 0 off
    TlsTexts tls;
    // The first of BIND, ALLOW and TLS that the channel's section gives more than once:
    // which one counts is not clear, so the channel does not open. Empty: none.
    std::string repeatedKey;
    // [FAULTn]: faults on the way toward the channel's peers, all off by default; no control
    // of the main window shows them. A key whose value cannot be read is kept as
    // "[FAULTn] KEY=value" and keeps the relay from starting.
    LinkFaults faults;
    std::string badFault;
    SerialTexts serial;
    // SRV_CLI=UDPSRV or UDPCLI: the channel's server or client speaks UDP; no control of the
    // main window sets it, and writing the file back keeps it. "UDPIDLE": seconds of
    // silence after which a UDP server's peer is closed, as the file holds it.
    bool udp = false;
    std::optional<std::string> udpIdle;
    // SRV_CLI=RFC2217: a client channel that opens a terminal server's serial port over
    // telnet (RFC 2217) with the serial keys' line; kept like `udp`.
    bool rfc2217 = false;
    // "FRAME": how the channel's bytes are cut into messages (traffic/MessageFraming.h);
    // absent or empty: each read is a block, as always. Read only.
    std::optional<std::string> frame;
    // "DECODE": MODBUS decodes each message for a 解析 line, a file ending in .lua has a Lua
    // decoder do it (traffic/LuaDecoder.h); absent or empty: none. Read only.
    std::optional<std::string> decode;
    // "RFC2217" and "RFC2217CONTROL" as the file holds them: a server channel paired with a
    // serial channel serves its device to RFC 2217 clients, who may set its line with
    // control.
    std::optional<std::string> rfc2217Serve;
    std::optional<std::string> rfc2217Control;
};

struct SettingsValues {
    std::int32_t hexDisplay = 0;  // HEX表示: data as hexadecimal groups
    std::int32_t autoSave = 0;    // 自動的にLOG保存: the daily log files
    // 1対1中継: each accepted connection gets its own connection upstream (1), instead of
    // one upstream connection shared by all (0).
    std::int32_t pairMode = 0;
    // [RELAY] PAIRPEER: a pair's upstream lines carry their client's address and port (1).
    // Read only.
    std::int32_t pairPeer = 0;
    // [RELAY] QUEUE, QUEUELIMIT and REPLYTIMEOUT as the file has them (relay/QueueHook.h).
    // Read only.
    std::optional<std::string> queue;
    std::optional<std::string> queueLimit;
    std::optional<std::string> replyTimeout;
    // [RELAY] GATEWAY (MODBUS: relay/ModbusGatewayExchange.h) and RETRIES. Read only.
    std::optional<std::string> gateway;
    std::optional<std::string> retries;
    // キャプチャ保存(pcap): the relayed traffic also goes to a capture file per day (1).
    std::int32_t capture = 0;
    // [DATA] STAMP: digits of the second's fraction in the day file's and the service's
    // stamps: 0 (absent, whole seconds), 3 ("ms") or 6 ("us"). Read only.
    std::int32_t stampDigits = 0;
    // [DATA] LISTTIME: the window's list shows each line's time (1).
    std::int32_t listTime = 0;
    // [DATA] TEXT: blocks read as UTF-8 text (1, "UTF8") rather than code page 932 (0,
    // absent, "CP932" or "SJIS") in the lines. Read only.
    std::int32_t textUtf8 = 0;
    // [DATA] HISTORY: lines the history keeps for ログ表示 (100000 when absent). Read only.
    std::int32_t historyLines = 100000;
    // The settings file's folder, which a relative DECODE= file is read from (empty: the
    // working folder).
    std::string folder;

    DisplayStyle BlockStyle() const { return DisplayStyleOf(hexDisplay != 0, textUtf8 != 0); }

    // Running unattended: kept from the settings file, no control shows it; 0 is off.
    std::int32_t sendLimit = 0;                 // seconds a send may move no byte before giving up
    std::optional<std::string> handshakeLimit;  // [DATA] HANDSHAKELIMIT, for both channels

    // Channel 1 and channel 2.
    std::array<ChannelValues, 2> channels;
    ChannelValues& Of(int channel) { return channels[static_cast<std::size_t>(channel - 1)]; }
    const ChannelValues& Of(int channel) const {
        return channels[static_cast<std::size_t>(channel - 1)];
    }

    LinkFaults& Faults(int channel) { return Of(channel).faults; }
    const LinkFaults& Faults(int channel) const { return Of(channel).faults; }
    std::string& BadFault(int channel) { return Of(channel).badFault; }
    const std::string& BadFault(int channel) const { return Of(channel).badFault; }
    std::string& RepeatedKey(int channel) { return Of(channel).repeatedKey; }
    const std::string& RepeatedKey(int channel) const { return Of(channel).repeatedKey; }
    SerialTexts& Serial(int channel) { return Of(channel).serial; }
    const SerialTexts& Serial(int channel) const { return Of(channel).serial; }
    TlsTexts& Tls(int channel) { return Of(channel).tls; }
    const TlsTexts& Tls(int channel) const { return Of(channel).tls; }
    // TLS=1 on the channel.
    bool UsesTls(int channel) const { return Tls(channel).tls.value_or("0") == "1"; }
    std::int32_t& Retry(int channel) { return Of(channel).retry; }
    std::int32_t Retry(int channel) const { return Of(channel).retry; }
    std::string& Address(int channel) { return Of(channel).address; }
    const std::string& Address(int channel) const { return Of(channel).address; }
    std::string& Port(int channel) { return Of(channel).port; }
    const std::string& Port(int channel) const { return Of(channel).port; }
    std::optional<std::string>& Bind(int channel) { return Of(channel).bind; }
    const std::optional<std::string>& Bind(int channel) const { return Of(channel).bind; }
    std::optional<std::string>& Allow(int channel) { return Of(channel).allow; }
    const std::optional<std::string>& Allow(int channel) const { return Of(channel).allow; }
};

}  // namespace kavrel
