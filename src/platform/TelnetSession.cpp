/*
 * Every byte passes through libtelnet, which reports back through OnEvent while Take, Escape or a
 * constructor is still running. The pointers payload_ and escaped_ are set only for the length of
 * those calls and tell OnEvent where bytes belong; whatever is produced outside Escape gathers in
 * outgoing_ for the socket's owner to send first. Whether server_.line is set decides the role:
 * without it the client sends its line once the option is accepted and stores the answers in Told,
 * with it Asked tries each request on the device and answers it.
 */
#include "platform/TelnetSession.h"

#include <libtelnet.h>

#include <utility>

namespace kavrel {
namespace {

// RFC 2217's option and the commands a client sends; a server's answer is the command + 100.
constexpr unsigned char kComPort = 44;
constexpr unsigned char kSetBaudRate = 1;
constexpr unsigned char kSetDataSize = 2;
constexpr unsigned char kSetParity = 3;
constexpr unsigned char kSetStopSize = 4;
constexpr unsigned char kSetControl = 5;
// The two notifications already carry the added 100, since only a server sends them; Asked
// subtracts it again to recognise a client's request.
constexpr unsigned char kNotifyLineState = 106;
constexpr unsigned char kNotifyModemState = 107;
constexpr unsigned char kSetLineStateMask = 10;
constexpr unsigned char kSetModemStateMask = 11;
constexpr unsigned char kPurgeData = 12;
constexpr unsigned char kAnswer = 100;

// Binary both ways, so that no byte is taken for a line ending; the COM port option ours.
// The rest libtelnet refuses.
const telnet_telopt_t kOptions[] = {{TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
                                    {kComPort, TELNET_WILL, TELNET_DONT},
                                    {-1, 0, 0}};
// A server's: binary both ways, the client's COM port option taken, and suppressed go-ahead
// as terminal servers offer it.
const telnet_telopt_t kServerOptions[] = {{TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
                                          {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
                                          {kComPort, TELNET_WILL, TELNET_DO},
                                          {-1, 0, 0}};

// The codes follow the order of the kByCode tables in Told and Asked, one above the index, so Even
// is 3 here and kByCode[2] there. A change to one has to be made in all three.
unsigned char ParityCode(SerialLine::Parity parity) {
    switch (parity) {
        case SerialLine::Parity::None:
            return 1;
        case SerialLine::Parity::Odd:
            return 2;
        case SerialLine::Parity::Even:
            return 3;
        case SerialLine::Parity::Mark:
            return 4;
        case SerialLine::Parity::Space:
            return 5;
    }
    return 1;
}

unsigned char FlowCode(SerialLine::Flow flow) {
    switch (flow) {
        case SerialLine::Flow::None:
            return 1;
        case SerialLine::Flow::XonXoff:
            return 2;
        case SerialLine::Flow::RtsCts:
            return 3;
    }
    return 1;
}

}  // namespace

// libtelnet keeps `this` for its callbacks, so the object must stay where it was built. The
// negotiations below already reach OnEvent and, with escaped_ null, wait in outgoing_. The line
// itself is not sent yet: SendLine runs when the server answers the COM port offer with DO.
TelnetSession::TelnetSession(const SerialLine& line) : line_(line) {
    telnet_ = telnet_init(kOptions, OnEvent, 0, this);
    if (telnet_ == nullptr) {
        failed_ = true;
        return;
    }
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_WILL, kComPort);
}

// The COM port option is not offered here: the client proposes it, and kServerOptions lets
// libtelnet agree. `server` needs its `line` function, because OnEvent takes a session without one
// for a client.
TelnetSession::TelnetSession(ComPortServer server) : server_(std::move(server)) {
    telnet_ = telnet_init(kServerOptions, OnEvent, 0, this);
    if (telnet_ == nullptr) {
        failed_ = true;
        return;
    }
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
}

TelnetSession::~TelnetSession() {
    if (telnet_ != nullptr) {
        telnet_free(telnet_);
    }
}

// Payload is appended to whatever *payload holds, and one call may yield none, when the bytes are
// all commands. Answers prompted by these bytes land in outgoing_ before the call returns, so it
// is worth flushing afterwards.
void TelnetSession::Take(const char* raw, std::size_t length, std::string* payload) {
    if (telnet_ == nullptr) {
        return;
    }
    payload_ = payload;
    telnet_recv(telnet_, raw, length);
    payload_ = nullptr;
}

void TelnetSession::Escape(const char* data, std::size_t length, std::string* raw) {
    if (telnet_ == nullptr) {
        return;
    }
    // While this is set, OnEvent sends libtelnet's output to *raw instead of outgoing_. A payload
    // byte 0xff comes out as two, so *raw may grow by more than `length`.
    escaped_ = raw;
    telnet_send(telnet_, data, length);
    escaped_ = nullptr;
}

// The option's message is the command byte followed by its value: 8 data bits go out as 2, 8.
// libtelnet adds the framing and doubles any 0xff in the body, as in the modem mask. telnet_ must
// exist, which holds because the callers run from its own events.
void TelnetSession::ComPort(unsigned char command, const unsigned char* value, std::size_t length) {
    std::string body(1, static_cast<char>(command));
    body.append(reinterpret_cast<const char*>(value), length);
    telnet_subnegotiation(telnet_, kComPort, body.data(), body.size());
}

// Once the server takes the option: the line as the channel's keys say, and the states
// it is to tell (the line's errors, every modem line's change).
void TelnetSession::SendLine() {
    // The line goes out once in a session, even if the server drops the option and later takes it
    // again.
    if (lineSent_) {
        return;
    }
    lineSent_ = true;
    const auto baud = static_cast<std::uint32_t>(line_.baud);
    // The speed travels as four bytes, highest first, whatever the host's byte order: 9600 is
    // 0x2580, sent as 0, 0, 0x25, 0x80.
    const unsigned char speed[] = {
        static_cast<unsigned char>(baud >> 24), static_cast<unsigned char>(baud >> 16),
        static_cast<unsigned char>(baud >> 8), static_cast<unsigned char>(baud)};
    ComPort(kSetBaudRate, speed, sizeof speed);
    const unsigned char data = static_cast<unsigned char>(line_.dataBits);
    ComPort(kSetDataSize, &data, 1);
    const unsigned char parity = ParityCode(line_.parity);
    ComPort(kSetParity, &parity, 1);
    const unsigned char stop = static_cast<unsigned char>(line_.stopBits == 2 ? 2 : 1);
    ComPort(kSetStopSize, &stop, 1);
    const unsigned char flow = FlowCode(line_.flow);
    ComPort(kSetControl, &flow, 1);
    const unsigned char dtr = line_.dtr ? 8 : 9;
    ComPort(kSetControl, &dtr, 1);
    // With RTS/CTS the server's port drives RTS itself.
    if (line_.flow != SerialLine::Flow::RtsCts) {
        const unsigned char rts = line_.rts ? 11 : 12;
        ComPort(kSetControl, &rts, 1);
    }
    const unsigned char lineMask = kBreak | kFramingError | kParityError | kOverrunError;
    ComPort(kSetLineStateMask, &lineMask, 1);
    const unsigned char modemMask = 0xff;
    ComPort(kSetModemStateMask, &modemMask, 1);
}

// Messages without a value byte are dropped, and a speed answer shorter than five bytes matches no
// branch, so the earlier speed stays.
void TelnetSession::Told(const char* data, std::size_t length) {
    if (length < 2) {
        return;
    }
    const auto command = static_cast<unsigned char>(data[0]);
    const auto state = static_cast<unsigned char>(data[1]);
    if (command == kAnswer + kSetBaudRate && length >= 5) {
        answered_.baud = 0;
        for (std::size_t i = 1; i < 5; ++i) {
            answered_.baud = answered_.baud * 256 + static_cast<unsigned char>(data[i]);
        }
    } else if (command == kAnswer + kSetDataSize) {
        answered_.dataBits = state;
    } else if (command == kAnswer + kSetParity) {
        constexpr SerialLine::Parity kByCode[] = {
            SerialLine::Parity::None, SerialLine::Parity::Odd, SerialLine::Parity::Even,
            SerialLine::Parity::Mark, SerialLine::Parity::Space};
        // A code outside the table leaves the parity as last answered and keeps the index in
        // bounds.
        if (state >= 1 && state <= 5) {
            answered_.parity = kByCode[state - 1];
        }
    } else if (command == kAnswer + kSetStopSize) {
        answered_.stopBits = state;
    } else if (command == kNotifyModemState) {
        // Each notification replaces all three lines: 0x90 means carrier and CTS on, DSR off.
        modem_.known = true;
        modem_.dcd = (state & 0x80) != 0;
        modem_.dsr = (state & 0x20) != 0;
        modem_.cts = (state & 0x10) != 0;
    } else if (command == kNotifyLineState) {
        // Errors accumulate, so one that has passed still shows; the mask drops the state bits
        // that are not errors.
        lineErrors_ |= state & (kBreak | kFramingError | kParityError | kOverrunError);
    }
}

// The server's: a setting's value 0 only asks; any other is the client's wish, tried on
// the device only where `line` allows. Either way the answer is the value in force.
void TelnetSession::Asked(const char* data, std::size_t length) {
    if (length < 1 || !server_.line) {
        return;
    }
    const auto command = static_cast<unsigned char>(data[0]);
    const auto value = length >= 2 ? static_cast<unsigned char>(data[1]) : 0;
    // A null wish only reads the line. Starting the wish from that copy means a request changes
    // one setting and leaves the others in force.
    const SerialLine inForce = server_.line(nullptr);
    SerialLine wished = inForce;
    bool wishes = value != 0;
    switch (command) {
        case kSetBaudRate: {
            if (length < 5) {
                return;
            }
            std::uint32_t baud = 0;
            for (std::size_t i = 1; i < 5; ++i) {
                baud = baud * 256 + static_cast<unsigned char>(data[i]);
            }
            wishes = baud != 0;
            // An unusable speed falls back to the one in force, so the client is answered with the
            // old speed rather than with silence.
            wished.baud = SerialLine::UsableBaud(static_cast<int>(baud)) ? static_cast<int>(baud)
                                                                         : inForce.baud;
            break;
        }
        case kSetDataSize:
            if (value >= 5 && value <= 8) wished.dataBits = value;
            break;
        case kSetParity: {
            constexpr SerialLine::Parity kByCode[] = {
                SerialLine::Parity::None, SerialLine::Parity::Odd, SerialLine::Parity::Even,
                SerialLine::Parity::Mark, SerialLine::Parity::Space};
            if (value >= 1 && value <= 5) wished.parity = kByCode[value - 1];
            break;
        }
        case kSetStopSize:
            if (value == 1 || value == 2) wished.stopBits = value;
            break;
        case kSetControl:
            if (value == 1) wished.flow = SerialLine::Flow::None;
            if (value == 2) wished.flow = SerialLine::Flow::XonXoff;
            if (value == 3) wished.flow = SerialLine::Flow::RtsCts;
            if (value == 8 || value == 9) wished.dtr = value == 8;
            if (value == 11 || value == 12) wished.rts = value == 11;
            // The rest only ask (a request's value), or are not served (break, inbound flow).
            wishes = (value >= 1 && value <= 3) || value == 8 || value == 9 || value == 11 ||
                     value == 12;
            break;
        case kSetLineStateMask:
        case kSetModemStateMask:
        case kPurgeData: {
            // Taken as they are: the session tells the modem lines when asked, and what is
            // already on its way cannot be purged.
            const unsigned char echo = value;
            ComPort(static_cast<unsigned char>(kAnswer + command), &echo, 1);
            // A client that sets the mask learns the current modem state at once, without waiting
            // for a change.
            if (command == kSetModemStateMask) TellModem();
            return;
        }
        // This is 7, a client's request for the modem state; the reply is the notification itself,
        // not an echo.
        case kNotifyModemState - kAnswer:
            TellModem();
            return;
        default:
            return;
    }
    // `line` returns what the device really holds, so a refused wish is answered with the old
    // setting.
    const SerialLine now = wishes ? server_.line(&wished) : inForce;
    if (command == kSetControl) {
        // The answer is chosen by the group the value belongs to, whether it asked or wished: 7
        // asks for DTR and gets 8 or 9, while 3 gets 1 if the port stayed without flow control.
        // Values above 12 are echoed.
        unsigned char answer = value;
        if (value <= 3) answer = FlowCode(now.flow);
        if (value >= 7 && value <= 9) answer = now.dtr ? 8 : 9;
        if (value >= 10 && value <= 12) answer = now.rts ? 11 : 12;
        if (value >= 4 && value <= 6) answer = 6;  // no break held
        ComPort(kAnswer + kSetControl, &answer, 1);
        return;
    }
    Answer(command, now);
}

void TelnetSession::Answer(unsigned char command, const SerialLine& line) {
    const auto reply = static_cast<unsigned char>(kAnswer + command);
    if (command == kSetBaudRate) {
        const auto baud = static_cast<std::uint32_t>(line.baud);
        const unsigned char speed[] = {
            static_cast<unsigned char>(baud >> 24), static_cast<unsigned char>(baud >> 16),
            static_cast<unsigned char>(baud >> 8), static_cast<unsigned char>(baud)};
        ComPort(reply, speed, sizeof speed);
        return;
    }
    unsigned char value = 0;
    if (command == kSetDataSize) value = static_cast<unsigned char>(line.dataBits);
    if (command == kSetParity) value = ParityCode(line.parity);
    if (command == kSetStopSize) value = static_cast<unsigned char>(line.stopBits == 2 ? 2 : 1);
    ComPort(reply, &value, 1);
}

// The bits mirror those Told reads. Without a `modem` function a default ModemLines is reported.
void TelnetSession::TellModem() {
    const ModemLines lines = server_.modem ? server_.modem() : ModemLines{};
    const unsigned char state = static_cast<unsigned char>(
        (lines.dcd ? 0x80 : 0) | (lines.dsr ? 0x20 : 0) | (lines.cts ? 0x10 : 0));
    ComPort(kNotifyModemState, &state, 1);
}

void TelnetSession::OnEvent(telnet_t* /*telnet*/, telnet_event_t* event, void* self) {
    TelnetSession& session = *static_cast<TelnetSession*>(self);
    switch (event->type) {
        case TELNET_EV_DATA:
            if (session.payload_ != nullptr) {
                session.payload_->append(event->data.buffer, event->data.size);
            }
            break;
        // Escaped payload and the session's own bytes arrive as the same event; escaped_ alone
        // tells them apart.
        case TELNET_EV_SEND:
            (session.escaped_ != nullptr ? *session.escaped_ : session.outgoing_)
                .append(event->data.buffer, event->data.size);
            break;
        case TELNET_EV_DO:
            // Only the client acts on DO; a server has no line to send.
            if (event->neg.telopt == kComPort && !session.server_.line) {
                session.SendLine();
            }
            break;
        case TELNET_EV_SUBNEGOTIATION:
            if (event->sub.telopt == kComPort && session.server_.line) {
                session.Asked(event->sub.buffer, event->sub.size);
            } else if (event->sub.telopt == kComPort) {
                session.Told(event->sub.buffer, event->sub.size);
            }
            break;
        // Nothing clears failed_ again, so one such error marks the session for good; libtelnet's
        // warnings fall to the default and change nothing.
        case TELNET_EV_ERROR:
            session.failed_ = true;
            break;
        default:
            break;
    }
}

}  // namespace kavrel
