// [RELAY] QUEUE=1: several clients of channel 1 served one request at a time by a device
// that takes one connection (channel 2 a client of it), each reply to its asker alone.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RelayFixture.h"
#include "log/LogCatalogue.h"
#include "platform/Cp932.h"

namespace kavrel::test {
namespace {

// A device on a listener: it takes one connection and answers each line with its echo,
// `firstDelayMs` before the first answer and `delayMs` before each other; a line starting
// "mute" gets none. It keeps the lines in the order it heard them.
class EchoDevice {
  public:
    EchoDevice(int listener, int firstDelayMs, int delayMs)
        : thread_([this, listener, firstDelayMs, delayMs] {
              Serve(listener, firstDelayMs, delayMs);
          }) {}
    ~EchoDevice() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> Heard() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }
    int Connections() const { return connections_; }

  private:
    void Serve(int listener, int firstDelayMs, int delayMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int fd = -1;
        while (fd < 0 && !stop_ && std::chrono::steady_clock::now() < end) {
            fd = AcceptWithin(listener, 50);
        }
        if (fd < 0) return;
        ++connections_;
        std::string pending;
        bool first = true;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, at + 1);
                pending.erase(0, at + 1);
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    heard_.push_back(line.substr(0, at));
                }
                if (line.rfind("mute", 0) == 0) continue;
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(first ? firstDelayMs : delayMs));
                first = false;
                if (!SendAll(fd, line)) break;
            }
        }
        close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::string> heard_;
    std::thread thread_;
};

class QueueTest : public RelayTest {
  protected:
    // Channel 1 a server, channel 2 a client of the device's listener, both framed by
    // lines, with the queue on (and QUEUELIMIT, REPLYTIMEOUT when given); returns the
    // device's listener.
    int Configure(const std::string& limit = std::string(),
                  const std::string& timeout = std::string()) {
        window.values.Of(1).frame = "<LF>";
        window.values.Of(2).frame = "<LF>";
        window.values.queue = "1";
        if (!limit.empty()) window.values.queueLimit = limit;
        if (!timeout.empty()) window.values.replyTimeout = timeout;
        port1 = ServerChannel(1);
        return ClientChannelOfListener(2, &port2);
    }
    void Open() {
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(2) == 1; }));
    }
    // Sends `text` and waits until the relay has read it.
    void Ask(int fd, const std::string& text) {
        const std::uint64_t before = relay->ChannelTotals(1).bytesReceived;
        ASSERT_TRUE(SendAll(fd, text));
        ASSERT_TRUE(
            Run([&] { return relay->ChannelTotals(1).bytesReceived >= before + text.size(); }));
    }
    int port1 = 0, port2 = 0;
};

// Six clients at once, each with its own ten requests in one write: every reply goes to its
// asker in order, none crossed or lost, and the device hears each request once.
TEST_F(QueueTest, EveryReplyGoesToItsAskerOnly) {
    const int listener = Configure();
    EchoDevice device(listener, 2, 2);
    Open();
    constexpr int kClients = 6;
    constexpr int kRequests = 10;
    std::vector<int> clients;
    std::vector<std::string> expected;
    for (int c = 0; c < kClients; ++c) clients.push_back(Join(1, port1));
    for (int c = 0; c < kClients; ++c) {
        std::string requests;
        for (int r = 0; r < kRequests; ++r) {
            requests += "client" + std::to_string(c) + "-" + std::to_string(r) + "\n";
        }
        expected.push_back(requests);
        ASSERT_TRUE(SendAll(clients[static_cast<std::size_t>(c)], requests));
    }
    std::vector<std::string> got(kClients);
    Run(
        [&] {
            bool all = true;
            for (int c = 0; c < kClients; ++c) {
                got[static_cast<std::size_t>(c)] +=
                    ReadFor(clients[static_cast<std::size_t>(c)], 0);
                all = all && got[static_cast<std::size_t>(c)].size() >=
                                 expected[static_cast<std::size_t>(c)].size();
            }
            return all;
        },
        20000);
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(got[static_cast<std::size_t>(c)], expected[static_cast<std::size_t>(c)]);
    }
    EXPECT_EQ(device.Heard().size(), static_cast<std::size_t>(kClients * kRequests));
    EXPECT_EQ(device.Connections(), 1);
    EXPECT_EQ(CountWith("*ER*"), 0u);
    EXPECT_EQ(relay->ChannelTotals(1).requestsQueued, std::uint64_t{kClients * kRequests});
    EXPECT_EQ(relay->ChannelTotals(1).requestsDropped, 0u);
}

// Three clients each queue four requests while the first is answered slowly: the device
// then hears them in turns, not one client's all first.
TEST_F(QueueTest, ClientsTakeTurns) {
    const int listener = Configure();
    EchoDevice device(listener, 400, 1);
    Open();
    const int a = Join(1, port1);
    const int b = Join(1, port1);
    const int c = Join(1, port1);
    Ask(a, "a1\na2\na3\na4\n");
    Ask(b, "b1\nb2\nb3\nb4\n");
    Ask(c, "c1\nc2\nc3\nc4\n");
    EXPECT_EQ(ReadUntil(c, 12), "c1\nc2\nc3\nc4\n");
    EXPECT_EQ(ReadUntil(a, 12), "a1\na2\na3\na4\n");
    EXPECT_EQ(ReadUntil(b, 12), "b1\nb2\nb3\nb4\n");
    EXPECT_EQ(device.Heard(), (std::vector<std::string>{"a1", "a2", "b1", "c1", "a3", "b2", "c2",
                                                        "a4", "b3", "c3", "b4", "c4"}));
}

// QUEUELIMIT=3: one request out, three waiting, the rest dropped with a line each.
TEST_F(QueueTest, RequestsBeyondTheLimitAreDropped) {
    const int listener = Configure("3");
    EchoDevice device(listener, 400, 1);
    Open();
    const int a = Join(1, port1);
    Ask(a, "r1\nr2\nr3\nr4\nr5\nr6\n");
    EXPECT_EQ(ReadUntil(a, 12), "r1\nr2\nr3\nr4\n");
    EXPECT_TRUE(ReadFor(a, 200).empty());
    EXPECT_EQ(CountWith(kQueueFullText), 2u);
    EXPECT_EQ(relay->ChannelTotals(1).requestsQueued, 4u);
    EXPECT_EQ(relay->ChannelTotals(1).requestsDropped, 2u);
    EXPECT_EQ(device.Heard(), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
}

// No reply within REPLYTIMEOUT: one 応答なし line, and the next request goes (then the
// other client's, in its turn).
TEST_F(QueueTest, NoReplyInTimeLetsTheNextRequestGo) {
    const int listener = Configure(std::string(), "200");
    EchoDevice device(listener, 1, 1);
    Open();
    const int a = Join(1, port1);
    const int b = Join(1, port1);
    Ask(a, "mute1\nnext\n");
    Ask(b, "other\n");
    EXPECT_EQ(ReadUntil(b, 6), "other\n");
    EXPECT_EQ(ReadUntil(a, 5), "next\n");
    EXPECT_EQ(CountWith(kNoReplyText), 1u);
    EXPECT_EQ(CountWith(Utf8ToCp932("応答なし")), 1u)
        << "the queue's line alone, not the pairing's";
    EXPECT_EQ(relay->ConnectionIn(2, 0)->counters.unanswered, 1u);
    EXPECT_EQ(relay->ChannelTotals(1).requestsTimedOut, 1u);
    EXPECT_EQ(device.Heard(), (std::vector<std::string>{"mute1", "next", "other"}));
}

// A client that leaves takes its queued requests with it (one line), and the reply to the
// request it had out is logged and dropped; the other client's request goes next.
TEST_F(QueueTest, AClientThatLeavesTakesItsRequests) {
    const int listener = Configure();
    EchoDevice device(listener, 400, 1);
    Open();
    const int a = Join(1, port1);
    const int b = Join(1, port1);
    Ask(a, "a1\na2\na3\na4\n");
    Ask(b, "b1\n");
    const int before = relay->ConnectionsHeld(1);
    close(a);
    fds.erase(std::find(fds.begin(), fds.end(), a));
    ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(1) < before; }));
    EXPECT_EQ(ReadUntil(b, 3), "b1\n");
    EXPECT_EQ(CountWith(QueuedRequestsDroppedText(3)), 1u);
    EXPECT_EQ(relay->ChannelTotals(1).requestsDropped, 3u);
    EXPECT_EQ(CountWith(kReplyAskerGoneText), 1u);
    EXPECT_EQ(device.Heard(), (std::vector<std::string>{"a1", "b1"}));
}

// Settings the queue cannot work with keep channel 2 closed, with their line.
TEST_F(QueueTest, SettingsItCannotUseKeepItClosed) {
    struct Case {
        const char* name;
        std::string queue, limit, timeout;
        bool frame1, pair, deviceServer;
        std::string text;
    };
    const Case cases[] = {
        {"no framing", "1", "", "", false, false, false, std::string(kQueueNeedsText)},
        {"pair mode", "1", "", "", true, true, false, std::string(kQueueNeedsText)},
        {"device a server", "1", "", "", true, false, true, std::string(kQueueNeedsText)},
        {"queue 2", "2", "", "", true, false, false, BadFaultText("[RELAY] QUEUE=2")},
        {"limit 0", "1", "0", "", true, false, false, BadFaultText("[RELAY] QUEUELIMIT=0")},
        {"timeout", "1", "", "1s", true, false, false, BadFaultText("[RELAY] REPLYTIMEOUT=1s")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay->DisconnectAll();
        log.Clear();
        window.failed = 0;
        window.values = SettingsValues{};
        window.values.queue = c.queue;
        if (!c.limit.empty()) window.values.queueLimit = c.limit;
        if (!c.timeout.empty()) window.values.replyTimeout = c.timeout;
        if (c.frame1) window.values.Of(1).frame = "<LF>";
        window.values.Of(2).frame = "<LF>";
        window.values.pairMode = c.pair ? 1 : 0;
        port1 = ServerChannel(1);
        if (c.deviceServer) {
            ServerChannel(2);
        } else {
            ClientChannelOfListener(2, &port2);
        }
        relay->ConnectAll();
        Settle();
        EXPECT_EQ(window.failed, 2);
        EXPECT_EQ(CountWith(c.text), 1u);
    }
}

}  // namespace
}  // namespace kavrel::test
