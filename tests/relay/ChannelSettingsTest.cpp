// Settings a channel cannot open with are refused with a line that says why, and nothing
// opens: a port that cannot exist, port 0 for a client, a key that decides who may connect
// or how, given twice. A server on port 0 shows the port the system chose.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "RelayFixture.h"
#include "TempFolder.h"
#include "relay/RelaySettings.h"

namespace kavrel::test {
namespace {

const char kOutOfRange[] = "ポート番号が0～65535の範囲にありません。";
const char kClientPortZero[] = "ポート番号0には接続できません。";

using ChannelSettingsTest = RelayTest;

TEST_F(ChannelSettingsTest, PortsThatCannotBeUsedKeepTheChannelsClosed) {
    const struct {
        int channel;
        bool server;
        const char* port;
        const char* shown;  // the port field of the line
        const char* reason;
    } cases[] = {
        {1, true, "70000", "70000", kOutOfRange},
        {1, true, "-1", "-1", kOutOfRange},
        {2, true, "65536x", "65536", kOutOfRange},
        {2, false, "99999", "99999", kOutOfRange},
        {1, false, "0", "0", kClientPortZero},
        {2, false, "x", "0", kClientPortZero},
        // Numbers that wrap into a port (2^32 + 4000, 2^32, 2^64 + 4000) are refused alike.
        {1, true, "4294971296", "4294971296", kOutOfRange},
        {2, false, "4294967296", "4294967296", kOutOfRange},
        {1, false, "18446744073709555616", "18446744073709555616", kOutOfRange},
        {2, true, "-4294963296", "-4294963296", kOutOfRange},
    };
    for (const bool pair : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.port) + (pair ? " pair" : " hub"));
            log.Clear();
            window.failed = 0;
            window.values.pairMode = pair ? 1 : 0;
            const int other = 3 - c.channel;
            ServerChannel(other);  // in pair mode one server, one client
            if (pair) {
                int upstream = 0;
                if (c.server) {
                    ClientChannelOfListener(other, &upstream);
                }
            }
            window.SetMode(c.channel, c.server);
            window.values.Port(c.channel) = c.port;
            window.values.Address(c.channel) = c.server ? "" : "127.0.0.1";
            relay->ConnectAll();
            Settle();
            const std::string line =
                Line("*ER*", c.channel, c.server ? "SERVER" : "127.0.0.1", c.shown, c.reason);
            EXPECT_EQ(log.lines, (std::vector<std::string>{line}));
            EXPECT_EQ(Cp932ToUtf8(relay->WhyStopped().ErrorLine()), line) << "as kavreld says it";
            EXPECT_TRUE(Stopped());
            EXPECT_EQ(window.failed, c.channel);
            EXPECT_FALSE(relay->Listening(1));
            EXPECT_FALSE(relay->Listening(2));
        }
    }
}

// The port text is read up to its first other character, as before.
TEST_F(ChannelSettingsTest, APortTextIsReadAsItsLeadingNumber) {
    const int port1 = ServerChannel(1);
    window.values.Port(1) = std::to_string(port1) + "x";
    const int port2 = ServerChannel(2);
    relay->ConnectAll();
    Settle();
    ASSERT_TRUE(Running());
    EXPECT_EQ(log.lines.front(), Line("接続", 1, "SERVER", std::to_string(port1)));
    Join(1, port1);
    EXPECT_EQ(relay->ListeningPort(2), port2);
}

// Every line of a server on port 0 shows the port that the system chose, where clients
// reach it.
TEST_F(ChannelSettingsTest, AServerOnPortZeroShowsThePortItGot) {
    window.SetMode(1, true);
    window.values.Port(1) = "0";
    ServerChannel(2);
    relay->ConnectAll();
    Settle();
    ASSERT_TRUE(Running());
    const int chosen = relay->ListeningPort(1);
    ASSERT_GT(chosen, 0);
    EXPECT_EQ(log.lines.front(), Line("接続", 1, "SERVER", std::to_string(chosen)));
    Join(1, chosen);
    relay->DisconnectAll();
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        Line("切断", 1, "SERVER", std::to_string(chosen))),
              log.lines.end());
}

// Which of two ALLOW, BIND or TLS lines counts is not clear: the channel stays closed, and
// the line names the key. Repeated sections count as one.
TEST_F(ChannelSettingsTest, AnAccessKeyGivenTwiceKeepsItsChannelClosed) {
    TempFolder folder;
    const std::string path = folder.File("Kavrel1.ini");
    const struct {
        const char* text;
        int channel;
        const char* key;
    } cases[] = {
        {"[TCPIP1]\nALLOW=0.0.0.0/0\nALLOW=10.0.0.0/8\n", 1, "ALLOW"},
        {"[TCPIP2]\nbind=127.0.0.1\n[TCPIP1]\nPORT=1\n[tcpip2]\nBIND=::1\n", 2, "BIND"},
        {"[TCPIP1]\nTLS=0\nTLS=1\n", 1, "TLS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        log.Clear();
        const int port1 = ServerChannel(1);
        const int port2 = ServerChannel(2);
        ReadServerAccessSettings(window.values, path);
        EXPECT_EQ(window.values.RepeatedKey(c.channel), c.key);
        EXPECT_EQ(window.values.RepeatedKey(3 - c.channel), "");
        relay->ConnectAll();
        Settle();
        const int port = c.channel == 1 ? port1 : port2;
        EXPECT_EQ(log.lines, (std::vector<std::string>{Line(
                                 "*ER*", c.channel, "SERVER", std::to_string(port),
                                 std::string(c.key) + "が1つのセクションに2回以上あります。")}));
        EXPECT_TRUE(Stopped());
        EXPECT_FALSE(relay->Listening(1));
    }
}

}  // namespace
}  // namespace kavrel::test
