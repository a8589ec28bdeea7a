// The capture file as the relay writes it: every connection of a run, read back with
// tshark, carries exactly the bytes its peer sent and received.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>
#include <thread>

#include "RelayFixture.h"
#include "TempFolder.h"
#include "TsharkFollow.h"
#include "log/CaptureFile.h"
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
            return relay->GetChannel(1).connections.Held() == 0;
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

}  // namespace
}  // namespace kavrel::test
