// The capture file as the relay writes it: every connection of a run, read back with
// tshark, carries exactly the bytes its peer sent and received.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "FileLoggedRelay.h"
#include "RelayFixture.h"
#include "TempFolder.h"
#include "TsharkFollow.h"
#include "log/CaptureFile.h"
#include "log/ServiceLog.h"
#include "log/SystemClock.h"

namespace kavrel::test {
namespace {

TEST_F(RelayTest, APairRunReadsBackAsOneStreamPerConnectionWithExactlyItsBytes) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    TempFolder folder;
    SystemClock clock;
    RecordingLog errors;
    auto capture = std::make_unique<CaptureFile>(folder.File("Log"), clock, errors);
    relay->SetTrafficSink(capture.get());

    window.values.pairMode = 1;
    const int port1 = ServerChannel(1);
    int upstreamPort = 0;
    const int upstream = ClientChannelOfListener(2, &upstreamPort);
    relay->ConnectAll();
    Settle();
    // The upstream answers each request with its length and the request itself.
    std::thread server([upstream] {
        std::vector<std::thread> sessions;
        for (int i = 0; i < 2; ++i) {
            const int fd = AcceptWithin(upstream, 5000);
            if (fd < 0) break;
            sessions.emplace_back([fd] {
                const std::string request = ReadFor(fd, 500);
                SendAll(fd, std::to_string(request.size()) + ":" + request);
                close(fd);
            });
        }
        for (auto& s : sessions) s.join();
    });
    std::set<std::pair<std::string, std::string>> expected;
    std::vector<int> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(Join(1, port1));
        const std::string request(1000 + 70000 * i, static_cast<char>('a' + i));
        ASSERT_TRUE(SendAll(clients.back(), request));
        shutdown(clients.back(), SHUT_WR);  // the request is whole
        expected.insert({request, std::to_string(request.size()) + ":" + request});
    }
    std::vector<std::string> answers(2);
    const bool ended = Run(
        [&] {
            for (std::size_t i = 0; i < 2; ++i) answers[i] += ReadFor(clients[i], 0);
            return relay->ConnectionsHeld(1) == 0;
        },
        10000);
    server.join();
    ASSERT_TRUE(ended);
    relay->DisconnectAll();
    relay->SetTrafficSink(nullptr);
    capture.reset();

    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(folder.File("Log"))) {
        if (entry.path().extension() == ".pcap") file = entry.path().string();
    }
    ASSERT_FALSE(file.empty());
    // Each client's connection and its upstream connection: the request one way, the
    // answer the other.
    const auto streams = Follow(file, 4);
    std::multiset<std::pair<std::string, std::string>> got(streams.begin(), streams.end());
    for (const auto& pair : expected) {
        EXPECT_EQ(got.count(pair), 2u) << pair.first.size();
    }
    EXPECT_EQ(RunCommand("tshark -r '" + file + "' -Y tcp.analysis.flags 2>/dev/null"), "");
    EXPECT_TRUE(errors.lines.empty());
}

// With stamps to the millisecond, the day file's Received lines and the capture's packets of
// the same blocks carry the same moment: the block's time is read once for both.
TEST_F(FileLoggedRelayTest, DayFileMillisecondStampsAreTheCapturesTimesOfTheSameBlocks) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    ASSERT_NO_FATAL_FAILURE(StartFileLogged());
    constexpr int kBlocks = 5;
    std::string got;
    for (int i = 0; i < kBlocks; ++i) {
        ASSERT_TRUE(SendAll(source, "block" + std::to_string(i)));
        const std::size_t want = got.size() + 6;
        ASSERT_TRUE(Run([&] { return (got += ReadFor(receiver, 0)).size() >= want; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    ASSERT_NO_FATAL_FAILURE(EndFileLogged());
    // The day file's stamps of the Received lines, in order.
    std::vector<std::string> dayStamps;
    std::ifstream dayFile(day, std::ios::binary);
    std::string dayText;
    for (std::string line; std::getline(dayFile, line);) {
        dayText += line + "\n";
        // "YYYY/MM/DD hh:mm:ss.mmm ->受 1=": the stamp is 24 bytes with its space.
        if (line.size() > 24 && line.compare(24, 3, "->\x8e") == 0 && line[29] == '1') {
            dayStamps.push_back(line.substr(0, 23));
        }
    }
    // The capture's packets that carry the source's blocks, as local times to the ms.
    std::vector<std::string> captureStamps;
    std::istringstream times(RunCommand(
        "tshark -r '" + pcap + "' -Y 'tcp.len > 0 && tcp.dstport == " + std::to_string(port1) +
        "' -T fields -e frame.time_epoch 2>/dev/null"));
    for (std::string epoch; std::getline(times, epoch);) {
        const std::size_t dot = epoch.find('.');
        ASSERT_NE(dot, std::string::npos) << epoch;
        const std::time_t seconds = std::stoll(epoch.substr(0, dot));
        std::tm local{};
        ASSERT_NE(localtime_r(&seconds, &local), nullptr);
        char text[32];
        std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
        captureStamps.push_back(std::string(text) + "." +
                                (epoch.substr(dot + 1) + "000").substr(0, 3));
    }
    ASSERT_EQ(dayStamps.size(), std::size_t{kBlocks}) << Cp932ToUtf8(dayText);
    EXPECT_EQ(dayStamps, captureStamps);
    EXPECT_TRUE(errors.lines.empty());
}

}  // namespace
}  // namespace kavrel::test
