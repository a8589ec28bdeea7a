// An RFC 2217 client channel: against a real ser2net serving one end of a socat pty pair
// (the test talks through the other end), and against a test's own listener that speaks
// the option's bytes, for what a pseudo-terminal cannot show (modem lines, line errors).

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PtyPair.h"
#include "RelayFixture.h"
#include "Ser2net.h"
#include "TempFolder.h"

namespace kavrel::test {
namespace {

std::string Bytes(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) + i / 256) & 0xff);
    }
    return bytes;
}

// `stty -a -F path`'s words.
std::vector<std::string> SttyWords(const std::string& path) {
    std::string text;
    if (FILE* out = popen(("stty -a -F " + path + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
        pclose(out);
    }
    std::replace(text.begin(), text.end(), ';', ' ');
    std::istringstream words(text);
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

bool Has(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

class Rfc2217ChannelTest : public RelayTest {
  protected:
    // Channel 1 a server, channel 2 the RFC 2217 client of `port`.
    void UseClient(int port) {
        port1 = ServerChannel(1);
        window.SetMode(2, false);
        window.values.Port(2) = std::to_string(port);
        window.values.Address(2) = "127.0.0.1";
        window.values.Of(2).rfc2217 = true;
    }
    void OpenThroughSer2net() {
        ASSERT_TRUE(pair.Start());
        ASSERT_TRUE(ser2net.Start());
        UseClient(ser2net.Port());
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Running()) << (log.lines.empty() ? "" : log.lines.back());
    }
    const TelnetSession* Session() {
        Connection* c = relay->ConnectionIn(2, 0);
        return c != nullptr ? c->Transport().Telnet() : nullptr;
    }
    std::string ReceiveWhileRunning(int fd, std::size_t size, int ms = 5000) {
        std::string got;
        Run(
            [&] {
                char buffer[65536];
                ssize_t n;
                while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    got.append(buffer, static_cast<std::size_t>(n));
                }
                return got.size() >= size;
            },
            ms);
        return got;
    }
    bool Logged(const std::string& line) const {
        return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
    }

    TempFolder folder;
    PtyPair pair{folder.File("near"), folder.File("far")};
    Ser2net ser2net{folder.File(""), folder.File("near")};
    int port1 = 0;
};

// The line asked reaches the device: the speed and stop bits as stty shows them (a
// pseudo-terminal holds no parity and always eight data bits, so those are the server's
// answer).
TEST_F(Rfc2217ChannelTest, TheLineAskedIsSetOnTheServersPort) {
    struct Case {
        const char* baud;
        const char* parity;
        const char* stop;
        int speed;
        SerialLine::Parity answeredParity;
        const char* stopWord;
    };
    for (const Case& c : {Case{"19200", "E", "1", 19200, SerialLine::Parity::Even, "-cstopb"},
                          Case{"38400", "O", "2", 38400, SerialLine::Parity::Odd, "cstopb"}}) {
        SCOPED_TRACE(c.baud);
        SerialTexts& serial = window.values.Serial(2);
        serial.baud = c.baud;
        serial.data = "8";
        serial.parity = c.parity;
        serial.stop = c.stop;
        OpenThroughSer2net();
        ASSERT_TRUE(Run([&] {
            return Session() != nullptr && Session()->Answered().baud != 0 &&
                   Session()->Answered().stopBits == std::atoi(c.stop);
        }));
        EXPECT_EQ(Session()->Answered().baud, c.speed);
        EXPECT_EQ(Session()->Answered().dataBits, 8);
        EXPECT_EQ(Session()->Answered().parity, c.answeredParity);
        const std::vector<std::string> words = SttyWords(pair.Near());
        EXPECT_TRUE(Has(words, std::to_string(c.speed))) << pair.Near();
        EXPECT_TRUE(Has(words, "cs8"));
        EXPECT_TRUE(Has(words, c.stopWord));
        relay->DisconnectAll();
        Settle();
        ser2net.Stop();
        pair.Stop();
    }
}

// Every byte value both ways, 0xFF (telnet's IAC) included, a megabyte each way.
TEST_F(Rfc2217ChannelTest, BinaryDataPassesBothWaysUnchanged) {
    OpenThroughSer2net();
    EXPECT_TRUE(Logged(Line("接続", 2, "127.0.0.1", std::to_string(ser2net.Port()))));
    const int client = Join(1, port1);
    const std::string toDevice = Bytes(1 << 20, 1);
    std::thread sender([&] { SendAll(client, toDevice); });
    std::string got;
    Run(
        [&] {
            got += pair.ReadFar();
            return got.size() >= toDevice.size();
        },
        30000);
    sender.join();
    ASSERT_EQ(got.size(), toDevice.size());
    EXPECT_TRUE(got == toDevice);
    const std::string fromDevice = Bytes(1 << 20, 2);
    std::thread writer([&] { pair.WriteFar(fromDevice); });
    const std::string back = ReceiveWhileRunning(client, fromDevice.size(), 30000);
    writer.join();
    ASSERT_EQ(back.size(), fromDevice.size());
    EXPECT_TRUE(back == fromDevice);
}

// The server gone, the channel connects again after RETRY, as a client channel does.
TEST_F(Rfc2217ChannelTest, ItConnectsAgainWhenTheServerComesBack) {
    window.values.Retry(2) = 1;
    OpenThroughSer2net();
    const std::string opened = Line("接続", 2, "127.0.0.1", std::to_string(ser2net.Port()));
    ASSERT_EQ(std::count(log.lines.begin(), log.lines.end(), opened), 1);
    ser2net.Stop();
    ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(2) == 0; }));
    ASSERT_TRUE(ser2net.Start());
    ASSERT_TRUE(RunSkipping(
        [&] { return std::count(log.lines.begin(), log.lines.end(), opened) == 2; }, 15000));
    const int client = Join(1, port1);
    ASSERT_TRUE(SendAll(client, "\xff again"));
    std::string got;
    ASSERT_TRUE(Run([&] {
        got += pair.ReadFar();
        return got.size() >= 7;
    }));
    EXPECT_EQ(got, "\xff again");
}

// A server of the test's own: what it tells of the modem lines and the line reaches the
// connection's row; its doubled IAC arrives single, and a payload's IAC leaves doubled.
TEST_F(Rfc2217ChannelTest, TheStatesTheServerTellsReachTheRowAndIacIsEscaped) {
    int port = 0;
    const int listener = ClientChannelOfListener(2, &port);
    UseClient(port);
    relay->ConnectAll();
    const int server = AcceptUpstream(listener);
    ASSERT_GE(server, 0);
    Settle();
    const int client = Join(1, port1);
    const std::string told =
        "\xff\xfd\x2c"                  // DO COM-PORT-OPTION
        "\xff\xfa\x2c\x6b\x30\xff\xf0"  // NOTIFY-MODEMSTATE: DSR and CTS
        "\xff\xfa\x2c\x6a\x10\xff\xf0"  // NOTIFY-LINESTATE: a break
        "a\xff\xff"
        "b";
    ASSERT_TRUE(SendAll(server, told));
    EXPECT_EQ(ReceiveWhileRunning(client, 3),
              "a\xff"
              "b");
    const std::vector<ConnectionStatus> rows = relay->Connections();
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [](const ConnectionStatus& r) { return r.channel == 2; });
    ASSERT_NE(row, rows.end());
    EXPECT_TRUE(row->modem.known);
    EXPECT_TRUE(row->modem.cts);
    EXPECT_TRUE(row->modem.dsr);
    EXPECT_FALSE(row->modem.dcd);
    EXPECT_EQ(row->lineErrors, TelnetSession::kBreak);
    // What the server receives: the negotiations, the line, then the payload escaped.
    ASSERT_TRUE(SendAll(client, "x\xffy"));
    std::string heard;
    ASSERT_TRUE(Run([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(server, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            heard.append(buffer, static_cast<std::size_t>(n));
        }
        return heard.ends_with("x\xff\xffy");
    })) << heard.size();
    EXPECT_NE(heard.find("\xff\xfb\x2c"), std::string::npos) << "WILL COM-PORT-OPTION";
    // SET-BAUDRATE 9600, the default line.
    EXPECT_NE(heard.find(std::string("\xff\xfa\x2c\x01\x00\x00\x25\x80\xff\xf0", 10)),
              std::string::npos);
}

// Keys it cannot open with: the channel stays closed with its *ER* line, naming the fault.
TEST_F(Rfc2217ChannelTest, KeysItCannotUseKeepItClosedWithTheirLine) {
    struct Case {
        const char* baud;
        bool tls;
        std::string reason;
    };
    for (const Case& c : {Case{"12x", false, "BAUD=12x"}, Case{"9600", true, "TLS"}}) {
        SCOPED_TRACE(c.reason);
        log.Clear();
        int port = 0;
        ClientChannelOfListener(2, &port);
        UseClient(port);
        window.values.Serial(2).baud = c.baud;
        window.values.Tls(2).tls = c.tls ? std::optional<std::string>("1") : std::nullopt;
        relay->ConnectAll();
        Settle();
        EXPECT_FALSE(Running());
        EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& line) {
            return line.starts_with("*ER*") && line.find(c.reason) != std::string::npos;
        })) << (log.lines.empty() ? "" : log.lines.back());
        relay->DisconnectAll();
    }
}

}  // namespace
}  // namespace kavrel::test
