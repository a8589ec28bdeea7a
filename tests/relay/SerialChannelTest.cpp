// A serial channel on real terminals: a pair of pseudo-terminals joined by socat, the relay
// holding one end as its device and the test talking through the other.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "PtyPair.h"
#include "RelayFixture.h"
#include "TempFolder.h"
#include "TsharkFollow.h"
#include "log/CaptureFile.h"
#include "log/SystemClock.h"
#include "platform/SystemErrorText.h"

namespace kavrel::test {
namespace {

// All 256 values include NUL, CR, LF and the flow control bytes 0x11 and 0x13, which a terminal
// not in raw mode would drop, change or act on. The counter is an int because a char could never
// reach 256 and the loop would not end.
std::string AllByteValues() {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    return all;
}

// The relay's own descriptor of the terminal behind `link`, or -1.
int DescriptorOf(const std::string& link) {
    // The link is resolved to the terminal's real path, since that is what the entries of
    // /proc/self/fd point to. This finds the relay's descriptor because the relay runs inside the
    // test's own process.
    std::error_code error;
    const auto device = std::filesystem::canonical(link, error);
    if (error) return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == device) return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// Channel 1 a server, channel 2 the serial device behind the pair's near end.
class SerialChannelTest : public RelayTest {
  protected:
    void UseDevice(int n, const std::string& path) {
        window.SetMode(n, false);
        SerialTexts& serial = window.values.Serial(n);
        serial.chosen = true;
        serial.device = path;
    }
    void Open(int retry = 0) {
        ASSERT_TRUE(pair.Start());
        port1 = ServerChannel(1);
        UseDevice(2, pair.Near());
        window.values.Retry(2) = retry;
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Running()) << (log.lines.empty() ? "" : log.lines.back());
    }
    // What the TCP client `fd` has received, while the relay runs, until it has `size`.
    std::string ReceiveWhileRunning(int fd, std::size_t size) {
        std::string got;
        Run([&] {
            char buffer[4096];
            ssize_t n;
            while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            }
            return got.size() >= size;
        });
        return got;
    }
    std::string FarWhileRunning(std::size_t size) {
        std::string got;
        Run([&] {
            got += pair.ReadFar();
            return got.size() >= size;
        });
        return got;
    }
    bool Logged(const std::string& line) const {
        return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
    }

    // The folder is declared before the pair, whose initializer takes both link paths from it;
    // destruction runs the other way, so the pair goes first.
    TempFolder folder;
    PtyPair pair{folder.File("near"), folder.File("far")};
    int port1 = 0;
};

TEST_F(SerialChannelTest, EveryByteValuePassesBothWaysAndTheDeviceHoldsTheLineAsked) {
    Open();
    EXPECT_TRUE(Logged(Line("接続", 2, "near", "9600"))) << log.lines.back();
    // The settings are read through the descriptor the relay itself holds, so they are the ones it
    // applied.
    const std::string stty = SttyOf(DescriptorOf(pair.Near()));
    // A leading minus means off: no parity, one stop bit, no RTS/CTS and no XON/XOFF on output.
    // With ixon on, the byte 0x13 sent below would halt the line instead of passing.
    for (const char* word : {"speed 9600 baud", "cs8", "-parenb", "-cstopb", "-crtscts", "-ixon"}) {
        EXPECT_NE(stty.find(word), std::string::npos) << word << " in " << stty;
    }
    const int client = Join(1, port1);
    const std::string all = AllByteValues();
    ASSERT_TRUE(SendAll(client, all));
    EXPECT_EQ(FarWhileRunning(all.size()), all);
    // The way back uses the reverse order, starting at 255 instead of 0, so an echo of the first
    // transfer cannot pass for the device's own data.
    std::string reversed(all.rbegin(), all.rend());
    ASSERT_TRUE(pair.WriteFar(reversed));
    EXPECT_EQ(ReceiveWhileRunning(client, all.size()), reversed);
    // The device's lines name it and its speed.
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& line) {
        return line.starts_with(Line("->受", 2, "near", "9600"));
    }));
}

// A device that takes bytes slower than they come holds the rest in its output queue, and
// its feeders read nothing more meanwhile; everything arrives, in order.
TEST_F(SerialChannelTest, WhatTheDeviceDoesNotTakeIsHeldAndArrivesWhole) {
    Open();
    const int client = Join(1, port1);
    std::string bulk;
    // Running numbers ("0,1,2,...") make a lost, doubled or swapped piece visible in the
    // comparison, which a repeated byte would not.
    for (int i = 0; bulk.size() < 300000; ++i) bulk += std::to_string(i) + ",";
    // The sender needs its own thread: once the relay stops reading, SendAll can block, and this
    // thread must go on running the reactor.
    std::thread sender([&] { SendAll(client, bulk); });
    // The result is kept and checked after the join. A failed ASSERT here would return with the
    // thread still joinable, and its destructor would end the whole test program.
    const bool held = Run([&] { return relay->Holding(); });
    std::string got;
    const bool whole = Run(
        [&] {
            got += pair.ReadFar();
            return got.size() >= bulk.size();
        },
        20000);
    sender.join();
    EXPECT_TRUE(held) << "the far end reads nothing, so the device fills";
    ASSERT_TRUE(whole) << got.size();
    EXPECT_EQ(got, bulk);
    EXPECT_TRUE(Run([&] { return !relay->Holding(); }));
}

// A device that takes nothing for the send limit (its flow control held) is closed and
// opened again at once; the relay goes on.
TEST_F(SerialChannelTest, ADeviceThatTakesNothingForTheSendLimitIsOpenedAgain) {
    window.values.sendLimit = 1;
    Open();
    const int client = Join(1, port1);
    const std::string bulk(300000, 'x');
    std::thread sender([&] { SendAll(client, bulk); });
    ASSERT_TRUE(Run([&] { return relay->Holding(); }));
    const std::string stalled = Line("*ER*", 2, "near", "9600", "受信側が読み取りを停止しました。");
    // Two connect lines are expected, the one from Open and the one from the reopening.
    EXPECT_TRUE(RunSkipping([&] {
        return Logged(stalled) &&
               std::count(log.lines.begin(), log.lines.end(), Line("接続", 2, "near", "9600")) == 2;
    })) << log.lines.back();
    EXPECT_TRUE(Running());
    EXPECT_TRUE(Logged(Line("切断", 2, "near", "9600")));
    // The shutdown makes a send still blocked in the thread return, so that the join below can
    // finish.
    shutdown(client, SHUT_RDWR);
    pair.ReadFar();
    sender.join();
}

// Every connection of the other channel shares the one device.
TEST_F(SerialChannelTest, InTheHubEveryClientHearsTheDevice) {
    Open();
    // Both clients join before the device speaks, so each is there to receive the same 16 bytes.
    const int a = Join(1, port1);
    const int b = Join(1, port1);
    ASSERT_TRUE(pair.WriteFar("scale: 12.5 kg\r\n"));
    EXPECT_EQ(ReceiveWhileRunning(a, 16), "scale: 12.5 kg\r\n");
    EXPECT_EQ(ReceiveWhileRunning(b, 16), "scale: 12.5 kg\r\n");
}

TEST_F(SerialChannelTest, TheFarEndClosedIsLoggedAndWithRetryTheSamePathIsOpenedAgain) {
    Open(1);
    const int client = Join(1, port1);
    // Clearing drops the connect line written by Open, so that the first line below is the
    // disconnect and a single connect line proves the reopening.
    log.Clear();
    pair.Stop();
    // EIO is what Linux reports on one end of a pseudo-terminal when the other end has closed.
    const std::string lost = Line("*ER*", 2, "near", "9600", Cp932ToUtf8(SystemErrorText(EIO)));
    ASSERT_TRUE(Run([&] { return Logged(lost); })) << (log.lines.empty() ? "" : log.lines[0]);
    EXPECT_EQ(log.lines.front(), Line("切断", 2, "near", "9600"));
    EXPECT_TRUE(Running());
    // A new pair of terminals behind the same link: the device is back.
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(RunSkipping([&] {
        return std::count(log.lines.begin(), log.lines.end(), Line("接続", 2, "near", "9600")) == 1;
    }));
    // The client that joined before the loss is used again: losing the device did not cost it its
    // connection.
    ASSERT_TRUE(SendAll(client, "again"));
    EXPECT_EQ(FarWhileRunning(5), "again");
}

TEST_F(SerialChannelTest, TheFarEndClosedWithoutRetryStopsTheRelay) {
    Open();
    pair.Stop();
    ASSERT_TRUE(Run([&] { return Stopped(); }));
    EXPECT_EQ(window.failed, 2);
    EXPECT_TRUE(Logged(Line("*ER*", 2, "near", "9600", Cp932ToUtf8(SystemErrorText(EIO)))));
    EXPECT_FALSE(relay->Listening(1));
}

TEST_F(SerialChannelTest, ASecondRelayCannotOpenTheDeviceTheFirstHolds) {
    Open();
    FakeWindow otherWindow;
    RecordingLog otherLog;
    // Both relays share one reactor and one process, so a single Run drives them both. The refusal
    // must therefore hold within a process, where POSIX record locks would not keep two openers
    // apart.
    Relay other(reactor, otherWindow, otherLog);
    ReservedPort otherPort;
    otherWindow.SetMode(1, true);
    otherWindow.values.Port(1) = std::to_string(otherPort);
    otherWindow.SetMode(2, false);
    otherWindow.values.Serial(2).chosen = true;
    otherWindow.values.Serial(2).device = pair.Near();
    other.ConnectAll();
    ASSERT_TRUE(Run([&] { return otherWindow.failed == 2; }));
    EXPECT_FALSE(otherWindow.running);
    const std::string busy = Line("*ER*", 2, "near", "9600",
                                  "DEVICE=" + pair.Near() + " は他のプログラムが使用中です。");
    EXPECT_NE(std::find(otherLog.lines.begin(), otherLog.lines.end(), busy), otherLog.lines.end());
    EXPECT_TRUE(Running()) << "the first relay keeps its device";
}

TEST_F(SerialChannelTest, PairModeRefusesASerialChannel) {
    ASSERT_TRUE(pair.Start());
    ServerChannel(1);
    UseDevice(2, pair.Near());
    window.values.pairMode = 1;
    relay->ConnectAll();
    // Checked without running the reactor, because the refusal happens inside ConnectAll.
    EXPECT_EQ(window.failed, 2);
    EXPECT_FALSE(Running());
    EXPECT_EQ(log.lines.back(),
              Line("*ER*", 2, "near", "9600", "1対1中継ではシリアルチャネルを使えません。"));
    EXPECT_EQ(DescriptorOf(pair.Near()), -1) << "the device was not opened";
}

// The capture shows the device's traffic as one TCP conversation between two fixed
// addresses, whatever the device, so that Follow TCP Stream reads it.
TEST_F(SerialChannelTest, TheCaptureShowsTheDeviceAsOneConversationAtFixedAddresses) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    SystemClock clock;
    RecordingLog errors;
    auto capture = std::make_unique<CaptureFile>(folder.File("Log"), clock, errors);
    // The sink is set before Open so that the capture has the device's connection from its start.
    relay->SetTrafficSink(capture.get());
    Open();
    const int client = Join(1, port1);
    ASSERT_TRUE(SendAll(client, "W\r"));
    ASSERT_EQ(FarWhileRunning(2), "W\r");
    ASSERT_TRUE(pair.WriteFar("ST,GS,+0012.50kg\r\n"));
    ASSERT_EQ(ReceiveWhileRunning(client, 18), "ST,GS,+0012.50kg\r\n");
    relay->DisconnectAll();
    // The relay lets go of the sink before the capture is destroyed, and the capture is destroyed
    // before the file is read, so that it is complete on disk.
    relay->SetTrafficSink(nullptr);
    capture.reset();
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(folder.File("Log"))) {
        if (entry.path().extension() == ".pcap") file = entry.path().string();
    }
    ASSERT_FALSE(file.empty());
    // The device's conversation is stream 0 because Open connects it before the client joins. The
    // first text is what the relay sent to the device, the second what the device sent back.
    const auto streams = Follow(file, 1);
    EXPECT_EQ(streams[0].first, "W\r");
    EXPECT_EQ(streams[0].second, "ST,GS,+0012.50kg\r\n");
    EXPECT_EQ(RunCommand("tshark -r '" + file +
                         "' -Y 'tcp.stream==0' -c 1 -T fields -e ip.src -e tcp.srcport -e ip.dst "
                         "-e tcp.dstport 2>/dev/null"),
              "127.0.0.1\t49002\t127.0.0.2\t49002\n");
}

struct BadSetting {
    const char* key;
    const char* value;
    const char* shownPort;
    const char* reason;  // empty: the settings' own refusal of KEY=value
};

// The fixture already derives from a test class, so only the parameter interface is added.
class SerialSettingsRefused : public SerialChannelTest,
                              public ::testing::WithParamInterface<BadSetting> {};

TEST_P(SerialSettingsRefused, KeepTheChannelClosedWithALineNamingTheKey) {
    ASSERT_TRUE(pair.Start());
    ServerChannel(1);
    UseDevice(2, pair.Near());
    const BadSetting& bad = GetParam();
    SerialTexts& serial = window.values.Serial(2);
    std::ofstream(folder.File("plain")) << "x";
    const std::string key = bad.key;
    std::string value = bad.value;
    if (key == "DEVICE") {
        value = value == "plain" ? folder.File("plain") : value;
        serial.device = value;
    } else if (key == "BAUD") {
        serial.baud = value;
    } else if (key == "DATA") {
        serial.data = value;
    } else if (key == "PARITY") {
        serial.parity = value;
    } else if (key == "STOP") {
        serial.stop = value;
    } else if (key == "FLOW") {
        serial.flow = value;
    } else if (key == "DTR") {
        serial.dtr = value;
    }
    relay->ConnectAll();
    Settle();
    EXPECT_EQ(window.failed, 2);
    EXPECT_FALSE(Running());
    const std::string reason =
        *bad.reason != '\0' ? key + "=" + value + bad.reason
                            : "シリアルポートの設定 " + key + "=" + value + " は使えません。";
    ASSERT_FALSE(log.lines.empty());
    const std::string shown = key == "DEVICE" ? (value.empty() ? "" : "plain") : "near";
    EXPECT_TRUE(Logged(Line("*ER*", 2, shown, bad.shownPort, reason))) << log.lines.back();
    EXPECT_FALSE(relay->Listening(1)) << "channel 1 is not left open";
}

// Near misses are included: 9601 is a number but no usual speed, and 9600x must not be read as
// 9600. The shown speed stays 9600 even where BAUD itself is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialSettingsRefused,
    ::testing::Values(BadSetting{"BAUD", "abc", "9600", ""}, BadSetting{"BAUD", "9601", "9600", ""},
                      BadSetting{"BAUD", "9600x", "9600", ""},
                      BadSetting{"PARITY", "Q", "9600", ""}, BadSetting{"DATA", "9", "9600", ""},
                      BadSetting{"STOP", "3", "9600", ""}, BadSetting{"FLOW", "DSR", "9600", ""},
                      BadSetting{"DTR", "yes", "9600", ""}, BadSetting{"DEVICE", "", "9600", ""},
                      BadSetting{"DEVICE", "plain", "9600", " は端末装置ではありません。"}));

// FRAME=MODBUSRTU on the device's channel: a frame that its length rules and CRC end goes on
// at once, and one they cannot end (a function code they do not know) at the line's 3.5
// characters' gap; each is relayed and logged as a block of its own, and with DECODE=MODBUS
// decoded.
TEST_F(SerialChannelTest, ModbusRtuFramesEndByTheirLengthOrByTheGap) {
    window.values.Of(2).frame = "MODBUSRTU";
    window.values.Of(2).decode = "MODBUS";
    Open();
    const int client = Join(1, port1);
    std::string frame("\x01\x03\x04\x00\x2a\x01\x00", 7);
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(frame.data(), frame.size());
    frame += static_cast<char>(crc.checksum() & 0xFF);
    frame += static_cast<char>(crc.checksum() >> 8);
    const std::string unknown("\x01\x64\x00\x00\x00", 5);
    ASSERT_TRUE(pair.WriteFar(frame + unknown));
    EXPECT_EQ(ReceiveWhileRunning(client, frame.size() + unknown.size()), frame + unknown);
    std::vector<std::string> received;
    for (const std::string& line : log.lines) {
        if (line.starts_with(Line("->受", 2, "near", "9600"))) received.push_back(line);
    }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[1].ends_with(")<SOH>d<NUL><NUL><NUL>")) << received[1];
    // Each is decoded, its 解析 line right after its ->受 line; the device is a Modbus
    // server, so what it sends reads as replies.
    const auto decodedAfter = [&](const std::string& line) {
        const auto at = std::find(log.lines.begin(), log.lines.end(), line);
        return at != log.lines.end() && at + 1 != log.lines.end() ? *(at + 1) : std::string();
    };
    EXPECT_EQ(decodedAfter(received[0]),
              Line("解析", 2, "near", "9600", "unit=1 fc=3 qty=2 values=42,256"));
    EXPECT_EQ(decodedAfter(received[1]),
              Line("解析", 2, "near", "9600", "unit=1 fc=100 error=function crc=bad"));
}

}  // namespace
}  // namespace kavrel::test
