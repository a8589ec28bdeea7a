#pragma once
// The instance's settings that the relay and the service run from, as the settings file
// holds them; the window keeps them beside its own (ui/WindowValues.h) and exchanges them
// with its controls. Texts are code page 932.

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

struct SettingsValues {
    std::int32_t hexDisplay = 0;  // HEX表示: data as hexadecimal groups
    std::string address1;         // a client channel's destination address
    std::string address2;
    std::string port1;  // port number text
    std::string port2;
    std::int32_t autoSave = 0;  // 自動的にLOG保存: the daily log files
    // A server channel's listen address ("BIND") and allowed peers ("ALLOW") as the settings
    // file holds them; no control shows them. Absent (not merely empty) when the file has
    // no such key, so that writing the file back adds none.
    std::optional<std::string> bind1;
    std::optional<std::string> bind2;
    std::optional<std::string> allow1;
    std::optional<std::string> allow2;
    // 1対1中継: each accepted connection gets its own connection upstream (1), instead of
    // one upstream connection shared by all (0).
    std::int32_t pairMode = 0;
    // [RELAY] PAIRPEER: a pair's upstream lines carry their client's address and port (1).
    // Read only.
    std::int32_t pairPeer = 0;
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
    // [DATA] HISTORY: lines the history keeps for ログ表示 (200 when absent). Read only.
    std::int32_t historyLines = 200;

    DisplayStyle BlockStyle() const { return DisplayStyleOf(hexDisplay != 0, textUtf8 != 0); }

    // Running unattended: kept from the settings file, no control shows them; 0 is off.
    std::int32_t retry1 = 0;  // seconds between a client channel's connection attempts
    std::int32_t retry2 = 0;
    std::int32_t sendLimit = 0;  // seconds a send may move no byte before giving up
    TlsTexts tls1;
    TlsTexts tls2;
    std::optional<std::string> handshakeLimit;  // [DATA] HANDSHAKELIMIT, for both channels
    // The first of BIND, ALLOW and TLS that the channel's section gives more than once:
    // which one counts is not clear, so the channel does not open. Empty: none.
    std::string repeatedKey1;
    std::string repeatedKey2;
    // [FAULT1] and [FAULT2]: faults on the way toward channel 1's and channel 2's peers, all
    // off by default; no control of the main window shows them. A key whose value cannot be
    // read is kept as "[FAULTn] KEY=value" and keeps the relay from starting.
    LinkFaults faults1;
    LinkFaults faults2;
    std::string badFault1;
    std::string badFault2;
    LinkFaults& Faults(int channel) { return channel == 1 ? faults1 : faults2; }
    const LinkFaults& Faults(int channel) const { return channel == 1 ? faults1 : faults2; }
    std::string& BadFault(int channel) { return channel == 1 ? badFault1 : badFault2; }
    const std::string& BadFault(int channel) const { return channel == 1 ? badFault1 : badFault2; }
    std::string& RepeatedKey(int channel) { return channel == 1 ? repeatedKey1 : repeatedKey2; }
    const std::string& RepeatedKey(int channel) const {
        return channel == 1 ? repeatedKey1 : repeatedKey2;
    }
    SerialTexts serial1;
    SerialTexts serial2;
    SerialTexts& Serial(int channel) { return channel == 1 ? serial1 : serial2; }
    const SerialTexts& Serial(int channel) const { return channel == 1 ? serial1 : serial2; }
    TlsTexts& Tls(int channel) { return channel == 1 ? tls1 : tls2; }
    const TlsTexts& Tls(int channel) const { return channel == 1 ? tls1 : tls2; }
    // TLS=1 on the channel.
    bool UsesTls(int channel) const { return Tls(channel).tls.value_or("0") == "1"; }

    std::int32_t& Retry(int channel) { return channel == 1 ? retry1 : retry2; }
    std::int32_t Retry(int channel) const { return channel == 1 ? retry1 : retry2; }

    std::string& Address(int channel) { return channel == 1 ? address1 : address2; }
    std::string& Port(int channel) { return channel == 1 ? port1 : port2; }
    const std::string& Address(int channel) const { return channel == 1 ? address1 : address2; }
    const std::string& Port(int channel) const { return channel == 1 ? port1 : port2; }
    std::optional<std::string>& Bind(int channel) { return channel == 1 ? bind1 : bind2; }
    std::optional<std::string>& Allow(int channel) { return channel == 1 ? allow1 : allow2; }
    const std::optional<std::string>& Bind(int channel) const {
        return channel == 1 ? bind1 : bind2;
    }
    const std::optional<std::string>& Allow(int channel) const {
        return channel == 1 ? allow1 : allow2;
    }
};

}  // namespace kavrel
