#pragma once
// A telnet connection's layer over its socket's bytes, by libtelnet: what the peer sends is
// split into its payload and its commands, and a payload to send is escaped (IAC doubled),
// so that binary data passes unchanged. It speaks as the client of a terminal server's COM
// port option (RFC 2217, telnet option 44): both ways binary, the line set as `line` says
// once the server agrees, and the line and modem states the server tells kept for the
// connection's status. Or it speaks as that server, for a serial channel's device: each
// setting the client asks for is answered with the one in force, which ComPortServer's
// `line` gives after trying the wish. Thread: its socket's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/SerialLine.h"
#include "platform/SerialPort.h"

struct telnet_t;
union telnet_event_t;

namespace kavrel {

// The device a server's session stands for: `line` takes the line the client wishes (null
// when it only asks) and returns the line in force; `modem` its modem lines now.
struct ComPortServer {
    std::function<SerialLine(const SerialLine* wished)> line;
    std::function<ModemLines()> modem;
};

class TelnetSession {
  public:
    explicit TelnetSession(const SerialLine& line);
    explicit TelnetSession(ComPortServer server);
    ~TelnetSession();
    TelnetSession(const TelnetSession&) = delete;
    TelnetSession& operator=(const TelnetSession&) = delete;

    // libtelnet could not start, or the peer broke the protocol beyond repair.
    bool Failed() const { return failed_; }
    // Takes bytes from the peer; their payload is appended to *payload, answers to its
    // commands to Outgoing().
    void Take(const char* raw, std::size_t length, std::string* payload);
    // The escaped form of a payload, appended to *raw.
    void Escape(const char* data, std::size_t length, std::string* raw);
    // Bytes of the session's own (negotiations) still to be sent, before any payload.
    std::string& Outgoing() { return outgoing_; }

    // The modem lines as the server last told them (known once it has).
    const ModemLines& Modem() const { return modem_; }
    // The line's errors the server told since the connection opened: kBreak and the rest.
    static constexpr std::uint8_t kBreak = 0x10;
    static constexpr std::uint8_t kFramingError = 0x08;
    static constexpr std::uint8_t kParityError = 0x04;
    static constexpr std::uint8_t kOverrunError = 0x02;
    std::uint8_t LineErrors() const { return lineErrors_; }
    // The line as the server answered it is set (its speed 0 until it has): a pseudo-
    // terminal behind it, for one, holds no parity, which the answer still says.
    const SerialLine& Answered() const { return answered_; }

  private:
    static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
    void SendLine();
    void ComPort(unsigned char command, const unsigned char* value, std::size_t length);
    void Told(const char* data, std::size_t length);
    void Asked(const char* data, std::size_t length);
    void Answer(unsigned char command, const SerialLine& line);
    void TellModem();

    SerialLine line_;
    ComPortServer server_;  // set in the server's role
    telnet_t* telnet_ = nullptr;
    bool failed_ = false;
    bool lineSent_ = false;
    std::string outgoing_;
    std::string* payload_ = nullptr;  // while Take runs
    std::string* escaped_ = nullptr;  // while Escape runs
    ModemLines modem_;
    std::uint8_t lineErrors_ = 0;
    SerialLine answered_{.baud = 0};
};

}  // namespace kavrel
