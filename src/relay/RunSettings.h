#pragma once
// The settings a run of the relay works from, taken once when its channels open: the relay
// never reads the window's controls while it runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/SerialLine.h"
#include "relay/RelayWindow.h"
#include "relay/SettingsValues.h"
#include "traffic/MessageFraming.h"

namespace kavrel {

class TlsContext;

struct ChannelRun {
    bool server = true;
    int port = 0;                      // the port text's number, or -1 when it is no port
    std::string refusedPort;           // that number when it is none ("70000"): it stays closed
    std::string address;               // a client's destination, code page 932
    std::optional<std::string> bind;   // a server's listen address
    std::optional<std::string> allow;  // a server's allowed peers
    std::int32_t retry = 0;            // seconds between a client's attempts; 0: none
    // TLS=1: a server ends TLS with its certificate and key; a client starts it, checking
    // the server against `ca` (empty: the system's trusted certificates) unless !verify.
    bool tls = false;
    std::string certificate;
    std::string key;
    std::string ca;
    bool verify = true;
    std::int32_t handshakeLimit = 10;  // seconds a handshake may take
    std::string repeatedKey;           // a key the section gives twice: the channel stays closed
    // CIPHERS, CIPHERSUITES, MINVERSION as the file has them; empty: the defaults.
    std::string ciphers;
    std::string cipherSuites;
    std::string minVersion;
    // SRV_CLI=SERIAL: the device at `device`, opened with `line`, relays as the channel's one
    // connection; `address` then holds the device's shown name and `port` its speed, as its
    // lines show them. `serialFault`: why its keys cannot be used (it stays closed).
    bool serial = false;
    std::string device;
    SerialLine line;
    std::string serialFault;
    // SRV_CLI=UDPSRV or UDPCLI: the server or client speaks UDP, one datagram a block; a
    // server's peer silent both ways for `udpIdle` seconds is closed. `udpFault`: an
    // UDPIDLE that cannot be read, as "[TCPIPn] UDPIDLE=value" (it stays closed).
    bool udp = false;
    std::int32_t udpIdle = 60;
    std::string udpFault;
    // SRV_CLI=RFC2217: a client whose connection speaks telnet's COM port option, setting
    // `line` on the server's port (`serialFault` when a key cannot be read).
    bool rfc2217 = false;
    // RFC2217=1 on a server channel: each connection a COM port client of the other
    // channel's device, setting its line only with RFC2217CONTROL=1. `comPortFault`: the
    // key that cannot be used here, as "KEY=value".
    bool comPortServer = false;
    bool comPortControl = false;
    std::string comPortFault;
    // Faults toward this channel's peers, and a settings key that could not be read
    // ("[FAULTn] KEY=value"): the relay does not start.
    LinkFaults faults;
    std::string badFault;
    // FRAME: how its peers' bytes are cut into messages (Block: each read, as always), and
    // "[TCPIPn] FRAME=value" when the value cannot be read: the channel stays closed.
    Framing framing;
    std::string badFrame;
    // DECODE=MODBUS: each message gets its 解析 line (the framing is MODBUSTCP or
    // MODBUSRTU); `badDecode`: the OpenError text of a DECODE= it cannot use.
    bool decodeModbus = false;
    std::string badDecode;
    // DECODE=<file>.lua: the file as the settings give it (for its lines) and as read, from
    // the settings file's folder when relative.
    std::string decodeLuaName;
    std::string decodeLuaPath;
};

struct RunSettings {
    ChannelRun channel[2];
    bool pairMode = false;
    bool pairClientInLines = false;  // [RELAY] PAIRPEER
    std::int32_t sendLimit = 0;      // seconds a receiver may take no byte; 0: no limit
    // [RELAY] QUEUE=1: channel 2's connection answers channel 1's requests one at a time
    // (relay/QueueHook.h), each client queueing up to `queueLimit`, each reply awaited
    // `replyTimeoutMs`. `badQueue`: the OpenError text when it cannot be used.
    bool queue = false;
    std::int32_t queueLimit = 16;
    std::int32_t replyTimeoutMs = 1000;
    std::string badQueue;
    // REPLYTIMEOUT, read with QUEUE=1 or framing on (relay/ReplyPairingHook.h): the OpenError
    // text of a value it cannot use, which keeps channel 2 closed.
    std::string badReplyTimeout;
    // [RELAY] GATEWAY=MODBUS: the queue converts Modbus/TCP requests to RTU and back
    // (relay/ModbusGatewayExchange.h); RETRIES: how often a request goes again after no
    // reply or a wrong one.
    bool gatewayModbus = false;
    std::int32_t retries = 0;
    // How blocks are shown: taken at open, then as the window tells it changes.
    DisplayStyle style = DisplayStyle::Cp932Text;

    ChannelRun& Of(int n) { return channel[n - 1]; }
    const ChannelRun& Of(int n) const { return channel[n - 1]; }

    static RunSettings From(const RelayWindow& window);
};

// A TLS channel's set-up as it opens with `settings` (its certificate and key, or the
// certificates it trusts, read now), or null with `error` (code page 932, the text of its
// *ER* line) when it cannot open. Also what 設定 checks the TLS keys with.
std::shared_ptr<TlsContext> MakeChannelTls(const ChannelRun& settings, std::string* error);

}  // namespace kavrel
