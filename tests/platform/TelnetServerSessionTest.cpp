// The COM port server's answers as bytes on the wire: each request answered with the value
// in force, a wish passed to the device's `line` first, the modem lines told when asked.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/TelnetSession.h"

namespace kavrel {
namespace {

// IAC SB COM-PORT-OPTION <body> IAC SE.
std::string ComPort(const std::string& body) {
    // The body goes in as it is, without doubling 0xff bytes, so it must not contain any; none of
    // the bodies below does.
    return std::string("\xff\xfa\x2c", 3) + body + std::string("\xff\xf0", 2);
}

// Holds one line and notes each wish made to it. With control false a wish is noted but changes
// nothing, which is how a refusal is played. The callbacks from Server() keep a pointer to the
// device, so it must outlive the session.
struct Device {
    SerialLine inForce;
    bool control = true;
    std::vector<SerialLine> wishes;
    ComPortServer Server() {
        ComPortServer server;
        server.line = [this](const SerialLine* wished) {
            // A null wish only asks for the line in force and is not counted.
            if (wished != nullptr) {
                wishes.push_back(*wished);
                if (control) inForce = *wished;
            }
            return inForce;
        };
        server.modem = [] {
            // In the modem state byte CTS is 0x10 and DCD is 0x80, so these lines give the 0x90 of
            // the "modem asked" case.
            return ModemLines{.known = true, .cts = true, .dsr = false, .dcd = true};
        };
        return server;
    }
};

TEST(TelnetServerSessionTest, AnswersEachRequestWithTheValueInForce) {
    struct Case {
        const char* name;
        std::string request;
        bool control;
        std::string answer;
        std::size_t wishes;
    };
    // Speeds travel as four bytes, high byte first: 0x9600 is 38400 and 0x2580 is 9600. The
    // lengths are given because the texts contain NUL bytes.
    const std::string speed38400("\x00\x00\x96\x00", 4);
    const std::string speed9600("\x00\x00\x25\x80", 4);
    // An answer's code is the request's plus 100, so 0x01 is answered by 0x65 and 0x0c by 0x70. In
    // "baud unusable" 0x3039 is 12345: a wish reaches the device, but without that speed, since
    // this device would take it over and the answer would show it.
    for (const Case& c : {
             Case{"baud set", "\x01" + speed38400, true, "\x65" + speed38400, 1},
             Case{"baud refused", "\x01" + speed38400, false, "\x65" + speed9600, 1},
             Case{"baud asked", std::string("\x01", 1) + std::string(4, '\0'), true,
                  "\x65" + speed9600, 0},
             Case{"baud unusable", std::string("\x01\x00\x00\x30\x39", 5), true, "\x65" + speed9600,
                  1},
             Case{"parity even", "\x03\x03", true, "\x67\x03", 1},
             Case{"stop asked", std::string("\x04\x00", 2), true, "\x68\x01", 0},
             Case{"flow asked", std::string("\x05\x00", 2), true, "\x69\x01", 0},
             Case{"rts/cts refused", "\x05\x03", false, "\x69\x01", 1},
             Case{"dtr asked", "\x05\x07", true, "\x69\x08", 0},
             Case{"dtr off", "\x05\x09", true, "\x69\x09", 1},
             Case{"modem asked", "\x07", true, "\x6b\x90", 0},
             Case{"purge", "\x0c\x01", true, "\x70\x01", 0},
         }) {
        SCOPED_TRACE(c.name);
        Device device;
        device.control = c.control;
        TelnetSession session(device.Server());
        ASSERT_FALSE(session.Failed());
        // Drops what the session sends on its own at the start, so that the next check sees only
        // the reply to the offer.
        session.Outgoing().clear();
        const std::string offer("\xff\xfb\x2c", 3);  // the client's WILL COM-PORT-OPTION
        std::string payload;
        session.Take(offer.data(), offer.size(), &payload);
        EXPECT_NE(session.Outgoing().find(std::string("\xff\xfd\x2c", 3)), std::string::npos);
        session.Outgoing().clear();
        // Plain data follows the request in the same piece. The doubled 0xff stands for one data
        // byte, so the payload is x, 0xff, y, with nothing of the request in it.
        const std::string request = ComPort(c.request) + "x\xff\xffy";
        session.Take(request.data(), request.size(), &payload);
        EXPECT_EQ(session.Outgoing(), ComPort(c.answer));
        EXPECT_EQ(device.wishes.size(), c.wishes);
        EXPECT_EQ(payload, "x\xffy");
    }
}

}  // namespace
}  // namespace kavrel
