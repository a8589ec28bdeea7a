#include "relay/Relay.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>

#include "log/LogCatalogue.h"
#include "platform/SerialPort.h"
#include "relay/PortNumber.h"
#include "relay/RelayFeatures.h"
#include "relay/RelaySettings.h"
#include "relay/SerialLineSettings.h"

namespace kavrel {

Relay::Relay(Reactor& reactor, RelayWindow& window, LogSink& log)
    : reactor_(reactor),
      window_(window),
      log_(log),
      resolver_(reactor),
      lingering_(reactor),
      block_(std::make_unique_for_overwrite<unsigned char[]>(kLargestBlock)),
      features_(std::make_unique<RelayFeatures>(static_cast<RelayCore&>(*this))),
      hooks_(features_->Register()),
      blockHooks_(hooks_) {}

// A pending timer would call a relay that is gone.
Relay::~Relay() {
    StopRetry(1);
    StopRetry(2);
    reactor_.Forget(this);
}

namespace {

// DECODE= names a Lua decoder by the file's ending, in any case ("telegram.lua").
bool IsLuaFileName(const std::string& decode) {
    constexpr std::string_view kEnding = ".lua";
    if (decode.size() <= kEnding.size()) return false;
    for (std::size_t i = 0; i < kEnding.size(); ++i) {
        const char c = decode[decode.size() - kEnding.size() + i];
        if ((c | 0x20) != kEnding[i]) return false;
    }
    return true;
}

// A number from `least` to `most`, the whole value; else nothing.
std::optional<std::int32_t> BoundedNumber(const std::string& text, long least, long most) {
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || number < least || number > most) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
}

// GATEWAY=MODBUS with RTU over TCP: the silence that ends a frame without its right CRC.
constexpr int kRtuOverTcpGapMs = 20;

// [RELAY] REPLYTIMEOUT, for the queue and for the pairing of requests and replies: read only
// where something waits for replies (QUEUE=1, or framing on), so that without them a value
// it cannot use changes nothing.
void ReadReplyTimeout(const SettingsValues& values, RunSettings& run) {
    const bool framed = run.Of(1).framing.kind != Framing::Kind::Block ||
                        run.Of(2).framing.kind != Framing::Kind::Block;
    if (!values.replyTimeout || (!framed && values.queue.value_or("0") != "1")) return;
    const std::optional<std::int32_t> ms = BoundedNumber(*values.replyTimeout, 1, 3600000);
    if (!ms) {
        run.badReplyTimeout = BadFaultText("[RELAY] REPLYTIMEOUT=" + *values.replyTimeout);
        return;
    }
    run.replyTimeoutMs = *ms;
}

// [RELAY] QUEUE, QUEUELIMIT and REPLYTIMEOUT, after the channels: the queue needs the hub,
// framing on both channels (a request and a reply are each one message) and one device
// connection on channel 2.
//
// GATEWAY=MODBUS is the queue with Modbus/TCP on channel 1 and RTU on channel 2: it turns the
// queue on and frames both channels so where QUEUE and FRAME are not set, and is refused
// where they say otherwise.
void ReadQueueRun(const SettingsValues& values, RunSettings& run) {
    const std::string gateway = values.gateway.value_or(std::string());
    if (!gateway.empty() && gateway != "MODBUS") {
        run.badQueue = BadFaultText("[RELAY] GATEWAY=" + gateway);
        return;
    }
    run.gatewayModbus = gateway == "MODBUS";
    const std::string queue = values.queue.value_or(run.gatewayModbus ? "1" : "0");
    if (queue != "0" && queue != "1" && !queue.empty()) {
        run.badQueue = BadFaultText("[RELAY] QUEUE=" + queue);
        return;
    }
    run.queue = queue == "1";
    if (run.gatewayModbus && (!run.queue || run.Of(1).framing.kind != Framing::Kind::ModbusTcp ||
                              run.Of(2).framing.kind != Framing::Kind::ModbusRtu)) {
        run.badQueue = std::string(kGatewayNeedsText);
        return;
    }
    // RTU over TCP has no silence between frames that the line would keep: a frame that does
    // not end with its right CRC (for the gateway to drop) ends after a pause the bytes of
    // one frame do not make.
    if (run.gatewayModbus && !run.Of(2).serial && run.Of(2).framing.idleMs == 0) {
        run.Of(2).framing.idleMs = kRtuOverTcpGapMs;
    }
    if (!run.queue) return;
    if (values.retries) {
        const std::optional<std::int32_t> retries = BoundedNumber(*values.retries, 0, 100);
        if (!retries) {
            run.badQueue = BadFaultText("[RELAY] RETRIES=" + *values.retries);
            return;
        }
        run.retries = *retries;
    }
    if (values.queueLimit) {
        const std::optional<std::int32_t> limit = BoundedNumber(*values.queueLimit, 1, 100000);
        if (!limit) {
            run.badQueue = BadFaultText("[RELAY] QUEUELIMIT=" + *values.queueLimit);
            return;
        }
        run.queueLimit = *limit;
    }
    if (!run.badReplyTimeout.empty()) return;
    const ChannelRun& device = run.Of(2);
    if (run.pairMode || run.Of(1).framing.kind == Framing::Kind::Block ||
        device.framing.kind == Framing::Kind::Block || device.server || device.udp) {
        run.badQueue = std::string(kQueueNeedsText);
    }
}

// FRAME= of channel n as the file has it, or under GATEWAY=MODBUS where it is absent or
// empty, the framing the gateway speaks there.
std::optional<std::string> FrameValue(const SettingsValues& values, int n) {
    const std::optional<std::string>& frame = values.Of(n).frame;
    if (values.gateway.value_or(std::string()) == "MODBUS" && frame.value_or("").empty()) {
        return n == 1 ? "MODBUSTCP" : "MODBUSRTU";
    }
    return frame;
}

}  // namespace

RunSettings RunSettings::From(const RelayWindow& window) {
    RunSettings run;
    const SettingsValues& values = window.Settings();
    run.style = values.BlockStyle();
    for (int n : {1, 2}) {
        ChannelRun& channel = run.Of(n);
        channel.server = window.IsServer(n);
        const PortReading port = ReadPort(values.Port(n));
        channel.port = port.port;
        if (!port.Usable()) channel.refusedPort = port.shown;
        channel.address = values.Address(n);
        channel.bind = values.Bind(n);
        channel.allow = values.Allow(n);
        channel.retry = values.Retry(n);
        channel.repeatedKey = values.RepeatedKey(n);
        channel.faults = values.Faults(n);
        channel.badFault = values.BadFault(n);
        if (const std::optional<std::string> frame = FrameValue(values, n)) {
            std::string why;
            const std::optional<Framing> framing = ReadFraming(*frame, &why);
            if (framing) {
                channel.framing = *framing;
            } else {
                channel.badFrame = std::string("[") + ChannelSection(n) + "] FRAME=" + *frame;
            }
        }
        const TlsTexts& tls = values.Tls(n);
        channel.tls = values.UsesTls(n);
        channel.certificate = tls.cert.value_or(std::string());
        channel.key = tls.key.value_or(std::string());
        channel.ca = tls.ca.value_or(std::string());
        channel.verify = tls.verify.value_or("1") != "0";
        channel.ciphers = tls.ciphers.value_or(std::string());
        channel.cipherSuites = tls.cipherSuites.value_or(std::string());
        channel.minVersion = tls.minVersion.value_or(std::string());
        // The channel's own limit, else the shared one; a limit that is not a positive
        // number keeps the default, so that no handshake can hold a slot for ever.
        const std::string limit =
            tls.handshakeLimit.value_or(values.handshakeLimit.value_or(std::string()));
        const long seconds = std::strtol(limit.c_str(), nullptr, 10);
        if (seconds > 0 && seconds <= 3600) {
            channel.handshakeLimit = static_cast<std::int32_t>(seconds);
        }
        const SerialTexts& serial = values.Serial(n);
        if (serial.chosen) {
            channel.serial = true;
            channel.server = false;
            channel.device = serial.device.value_or(std::string());
            channel.serialFault = ReadSerialLine(serial, &channel.line);
            channel.address = DeviceShownName(channel.device);
            channel.port = channel.line.baud;
            channel.refusedPort.clear();
            // Modbus RTU on a serial line: 3.5 characters of silence end a frame too.
            if (channel.framing.kind == Framing::Kind::ModbusRtu) {
                const SerialLine& line = channel.line;
                const int bits = 1 + line.dataBits +
                                 (line.parity == SerialLine::Parity::None ? 0 : 1) + line.stopBits;
                channel.framing.idleMs = ModbusRtuGapMs(line.baud, bits);
            }
        } else if (values.Of(n).rfc2217 && !channel.server) {
            channel.rfc2217 = true;
            channel.serialFault = ReadLineKeys(serial, &channel.line);
        } else if (values.Of(n).udp) {
            channel.udp = true;
            if (const std::optional<std::string>& idle = values.Of(n).udpIdle) {
                char* end = nullptr;
                const long seconds = std::strtol(idle->c_str(), &end, 10);
                if (idle->empty() || *end != '\0' || seconds < 1 || seconds > 86400) {
                    channel.udpFault = std::string("[") + ChannelSection(n) + "] UDPIDLE=" + *idle;
                } else {
                    channel.udpIdle = static_cast<std::int32_t>(seconds);
                }
            }
        }
    }
    for (int n : {1, 2}) {
        ChannelRun& channel = run.Of(n);
        const std::string decode = values.Of(n).decode.value_or(std::string());
        const Framing::Kind kind = channel.framing.kind;
        if (decode == "MODBUS") {
            channel.decodeModbus = true;
            if (kind != Framing::Kind::ModbusTcp && kind != Framing::Kind::ModbusRtu) {
                channel.badDecode = std::string(kDecodeNeedsModbusFrameText);
            }
        } else if (IsLuaFileName(decode)) {
            channel.decodeLuaName = decode;
            std::filesystem::path path(decode);
            if (path.is_relative() && !values.folder.empty()) path = values.folder / path;
            channel.decodeLuaPath = path.string();
        } else if (!decode.empty()) {
            channel.badDecode =
                BadFaultText(std::string("[") + ChannelSection(n) + "] DECODE=" + decode);
        }
        const ChannelValues& of = values.Of(n);
        // Only a TCP server paired with a serial channel serves its device.
        const bool servable = channel.server && !channel.udp && values.Serial(3 - n).chosen;
        for (const auto& [key, text, on] :
             {std::tuple{"RFC2217", &of.rfc2217Serve, &channel.comPortServer},
              std::tuple{"RFC2217CONTROL", &of.rfc2217Control, &channel.comPortControl}}) {
            if (!*text || **text == "0") continue;
            *on = **text == "1" && servable;
            if (!*on && channel.comPortFault.empty()) {
                channel.comPortFault = SerialKeyRefusedText(key, **text);
            }
        }
        if (channel.comPortControl && !channel.comPortServer && channel.comPortFault.empty()) {
            channel.comPortFault = SerialKeyRefusedText("RFC2217CONTROL", "1");
        }
    }
    run.pairMode = values.pairMode != 0;
    run.pairClientInLines = values.pairPeer != 0;
    run.sendLimit = values.sendLimit;
    ReadReplyTimeout(values, run);
    ReadQueueRun(values, run);
    return run;
}

// Hands the line over whole: the history keeps it without another copy.
void Relay::Log(std::string& line) {
    log_.AddLogLine(std::move(line));
    line.clear();
}

// `head` is the line formatted without its trailing text: the block's display text ends it.
void Relay::LogData(std::string& head, const std::shared_ptr<const DataBlock>& block,
                    const LineFacts& facts) {
    log_.AddDataLine(std::move(head), block, facts);
    head.clear();
}

DisplayStyle Relay::BlockStyle() const {
    return run_.style;
}

// An accepted connection shows its peer's port; a client channel's shows the port it was
// told to connect to, and a pair's upstream end then its client, "4001/127.0.0.1:53786".
std::string Relay::PortField(int n, const Connection& connection) const {
    if (run_.Of(n).server) {
        return std::to_string(connection.Peer().Port());
    }
    std::string field = std::to_string(run_.Of(n).port);
    const std::string_view client =
        run_.pairMode ? tunnels_.ClientOf(connection) : std::string_view();
    if (!client.empty()) {
        field += '/';
        field += client;
    }
    return field;
}

// The peer is the one accept or connect gave: a peer that has gone since still has its
// name in the line.
void Relay::LogAbout(LogEntry entry, int n, const Connection& connection, std::string_view rest) {
    FormatLogLine(line_, entry, n, connection.PeerText(), PortField(n, connection), rest);
    Log(line_);
}

void Relay::LogOpenError(int n, const std::string& address, int error, const std::string& reason) {
    whyStopped_ = StopReason{n, address, run_.Of(n).port, error, reason, run_.Of(n).refusedPort};
    line_ = whyStopped_.ErrorLine();
    Log(line_);
}

// Settings a channel cannot open with: a key given twice (which one counts is not clear),
// a port that cannot exist, and port 0 to connect to (which no server listens on).
bool Relay::SettingsUsable(int n) {
    const ChannelRun& settings = run_.Of(n);
    const std::string address = settings.server ? std::string(kServerAddress) : settings.address;
    if (!settings.repeatedKey.empty()) {
        LogOpenError(n, address, EINVAL, RepeatedKeyText(settings.repeatedKey));
        return false;
    }
    if (!settings.badFault.empty()) {
        LogOpenError(n, address, EINVAL, BadFaultText(settings.badFault));
        return false;
    }
    if (!settings.badFrame.empty()) {
        LogOpenError(n, address, EINVAL, BadFaultText(settings.badFrame));
        return false;
    }
    if (!settings.badDecode.empty()) {
        LogOpenError(n, address, EINVAL, settings.badDecode);
        return false;
    }
    if (!settings.comPortFault.empty()) {
        LogOpenError(n, address, EINVAL, settings.comPortFault);
        return false;
    }
    if (settings.comPortServer && settings.tls) {
        LogOpenError(n, address, EINVAL, std::string(kRfc2217RefusesTlsText));
        return false;
    }
    if (n == 2 && (!run_.badQueue.empty() || !run_.badReplyTimeout.empty())) {
        LogOpenError(n, address, EINVAL,
                     !run_.badQueue.empty() ? run_.badQueue : run_.badReplyTimeout);
        return false;
    }
    if (settings.serial) {
        if (!settings.serialFault.empty()) {
            LogOpenError(n, address, EINVAL, settings.serialFault);
            return false;
        }
        // A serial channel is one device that every connection of the other channel shares.
        if (run_.pairMode) {
            LogOpenError(n, address, EINVAL, std::string(kPairRefusesSerialText));
            return false;
        }
        return true;
    }
    if (settings.rfc2217) {
        if (!settings.serialFault.empty()) {
            LogOpenError(n, address, EINVAL, settings.serialFault);
            return false;
        }
        if (settings.tls) {
            LogOpenError(n, address, EINVAL, std::string(kRfc2217RefusesTlsText));
            return false;
        }
    }
    if (settings.udp) {
        if (!settings.udpFault.empty()) {
            LogOpenError(n, address, EINVAL, BadFaultText(settings.udpFault));
            return false;
        }
        if (settings.tls) {
            LogOpenError(n, address, EINVAL, std::string(kUdpRefusesTlsText));
            return false;
        }
        // A datagram has no reset to send; closing instead would not be the fault asked for.
        const LinkFaults& faults = settings.faults;
        if (faults.resetAfter > 0 || faults.resetTime > 0) {
            const std::string key = faults.resetAfter > 0
                                        ? "RESETAFTER=" + std::to_string(faults.resetAfter)
                                        : "RESETTIME=" + std::to_string(faults.resetTime);
            LogOpenError(n, address, EINVAL,
                         UdpNoResetText("[FAULT" + std::to_string(n) + "] " + key));
            return false;
        }
    }
    if (!settings.refusedPort.empty()) {
        LogOpenError(n, address, EINVAL, std::string(kPortOutOfRangeText));
        return false;
    }
    if (!settings.server && settings.port == 0) {
        LogOpenError(n, address, EINVAL, std::string(kClientPortZeroText));
        return false;
    }
    return true;
}

Connection* Relay::Find(int n, std::uint64_t id, int* slot) {
    const int found = id == 0 ? -1 : GetChannel(n).connections.Find(id);
    if (slot != nullptr) {
        *slot = found;
    }
    return found < 0 ? nullptr : GetChannel(n).connections.At(found);
}

Connection* Relay::FindOpen(int n, std::uint64_t id) {
    Connection* connection = Find(n, id, nullptr);
    return connection != nullptr && connection->Open() ? connection : nullptr;
}

Connection* Relay::Partner(const Connection& connection) const {
    return run_.pairMode ? tunnels_.Partner(connection) : nullptr;
}

// Whether the side a message would be relayed to has a connection (WHEN=ABSENT).
bool Relay::OtherPresent(const Connection& source) const {
    if (run_.pairMode) {
        const Connection* partner = tunnels_.Partner(source);
        return partner != nullptr && partner->Open();
    }
    const Channel& other = GetChannel(OtherChannel(source.Channel()));
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        const Connection* connection = other.connections.At(slot);
        if (connection != nullptr && connection->Open()) return true;
    }
    return false;
}

// A socket may be let go inside its own report: it is destroyed once the report is over.
void Relay::Bury(std::unique_ptr<ChannelSocket> socket) {
    graveyard_.push_back(std::move(socket));
    if (!reapPosted_) {
        reapPosted_ = true;
        reactor_.Post(this, [this] {
            reapPosted_ = false;
            graveyard_.clear();
        });
    }
}

std::vector<ConnectionStatus> Relay::Connections() const {
    std::vector<ConnectionStatus> rows;
    for (int n : {1, 2}) {
        const ConnectionSlots& slots = GetChannel(n).connections;
        for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
            const Connection* c = slots.At(slot);
            if (c == nullptr || !c->Open()) {
                continue;
            }
            ConnectionStatus row;
            row.id = c->Id();
            row.channel = n;
            row.slot = slot;
            row.peerAddress = c->PeerText();
            row.peerPort = c->IsDevice() ? run_.Of(n).port : c->Peer().Port();
            if (c->IsDevice()) {
                row.serial = true;
                row.modem = ReadModemLines(c->Transport().DeviceDescriptor());
            } else if (const TelnetSession* telnet = c->Transport().Telnet()) {
                row.modem = telnet->Modem();
                row.lineErrors = telnet->LineErrors();
            }
            row.udp = c->Datagrams();
            row.pairMode = run_.pairMode;
            if (run_.pairMode) {
                const Connection* partner = Partner(*c);
                row.partnerId = partner != nullptr ? partner->Id() : 0;
            }
            row.counters = c->counters;
            row.paired = ReplyPairingHook::Pairs(run_);
            if (run_.queue && n == 1) {
                row.queued = static_cast<std::int64_t>(features_->queue.Waiting(c->Id()));
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

int Relay::ListeningPort(int n) const {
    const Channel& channel = GetChannel(n);
    return channel.listener != nullptr ? channel.listener->Socket().LocalPort() : -1;
}

ChannelCounters Relay::ChannelTotals(int n) const {
    return GetChannel(n).counters;
}

}  // namespace kavrel
