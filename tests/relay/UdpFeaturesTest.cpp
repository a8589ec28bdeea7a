// The relay's features on datagrams, for a UDP server channel (1) and a UDP client channel
// (2) facing each other: typed sends, automatic answers, each fault and the counters that
// the metrics read, with the test's UDP sockets as the peers on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "TempFolder.h"
#include "UdpPeer.h"
#include "log/CaptureFile.h"
#include "log/SystemClock.h"
#include "traffic/AnswerRules.h"
#include "traffic/RecordedConversation.h"

namespace kavrel::test {
namespace {

// A datagram of `size` bytes told apart from its neighbours by `number`.
std::string Datagram(int number, std::size_t size) {
    std::string d(size, '\0');
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<char>('a' + (number * 7 + i) % 26);
    return d;
}

LinkFaults Faults(std::initializer_list<std::pair<const char*, const char*>> values) {
    LinkFaults faults;
    for (const auto& [key, text] : values) EXPECT_TRUE(SetFault(faults, key, text)) << key;
    return faults;
}

// Channel 1 a UDP server, channel 2 a UDP client of `device`; `client` a peer of channel 1.
// The parameter is the channel under test: its peer is Peer(n), the other channel's feeds it.
class UdpFeaturesTest : public RelayTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        RelayTest::SetUp();
        client = UdpSocket();
        device = UdpSocket();
        ASSERT_GE(client, 0);
        ASSERT_GE(device, 0);
        window.SetMode(1, true);
        window.values.Port(1) = "0";
        window.values.Of(1).udp = true;
        window.SetMode(2, false);
        window.values.Address(2) = "127.0.0.1";
        window.values.Port(2) = std::to_string(UdpPort(device));
        window.values.Of(2).udp = true;
    }
    void TearDown() override {
        RelayTest::TearDown();
        for (int fd : {client, device, stranger}) {
            if (fd >= 0) close(fd);
        }
    }
    // Both channels open, and the client's first datagram through to the device, so that
    // each side has its connection and the device knows the UDP client's port.
    void Open() {
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Running()) << (log.lines.empty() ? "" : log.lines.back());
        ASSERT_TRUE(SendTo(client, relay->ListeningPort(1), "hello"));
        sockaddr_in from{};
        socklen_t length = sizeof from;
        char buffer[16];
        ssize_t got = -1;
        ASSERT_TRUE(Run([&] {
            got = recvfrom(device, buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &length);
            return got >= 0;
        }));
        ASSERT_EQ(std::string(buffer, static_cast<std::size_t>(got)), "hello");
        clientPort = ntohs(from.sin_port);
    }
    int Peer(int n) const { return n == 1 ? client : device; }
    int RelayPort(int n) const { return n == 1 ? relay->ListeningPort(1) : clientPort; }
    bool ToRelay(int n, const std::string& bytes) { return SendTo(Peer(n), RelayPort(n), bytes); }
    // The datagrams that reach channel n's peer: once `count` are in, a little more time
    // for any that should not come.
    std::vector<std::string> Heard(int n, std::size_t count, int ms = 5000) {
        std::vector<std::string> got;
        auto take = [&] {
            static char buffer[70000];
            ssize_t length;
            while ((length = recv(Peer(n), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
                got.emplace_back(buffer, static_cast<std::size_t>(length));
            }
        };
        Run(
            [&] {
                take();
                return got.size() >= count;
            },
            ms);
        Run([] { return false; }, 150);
        take();
        return got;
    }
    bool Logged(const std::string& text) const {
        for (const std::string& line : log.lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    TempFolder folder;
    int client = -1;
    int device = -1;
    int stranger = -1;
    int clientPort = 0;
};

// A typed send to the channel is one datagram to its peer, counted as one block sent.
TEST_P(UdpFeaturesTest, TypedSendIsOneDatagram) {
    const int n = GetParam();
    Open();
    const ChannelCounters before = relay->ChannelTotals(n);
    ASSERT_EQ(relay->SendTyped({n, 0}, "typed<CR><LF>", TypedForm{}).kind,
              TypedOutcome::Kind::Sent);
    EXPECT_EQ(Heard(n, 1), std::vector<std::string>{"typed\r\n"});
    EXPECT_EQ(relay->ChannelTotals(n).blocksSent, before.blocksSent + 1);
    EXPECT_EQ(relay->ChannelTotals(n).bytesSent, before.bytesSent + 7);
    // 通信状況 marks each row a UDP peer's.
    const std::vector<ConnectionStatus> rows = relay->Connections();
    ASSERT_EQ(rows.size(), 2u);
    for (const ConnectionStatus& row : rows) EXPECT_TRUE(row.udp);
}

// A rule answers a datagram with one datagram to its sender, and relays nothing of it.
TEST_P(UdpFeaturesTest, ARuleAnswersADatagramWithOne) {
    const int n = GetParam();
    const std::string path = folder.File("Kavrel.rules");
    std::ofstream(path, std::ios::binary)
        << "[RULE1]\nCHANNEL=" << n << "\nMATCH=PING\nANSWER=PONG<CR><LF>\nMODE=ANSWER\nON=1\n";
    RulesFile file = ReadRulesFile(path);
    ASSERT_TRUE(file.Ok());
    relay->SetAnswerRules(std::move(file.rules));
    Open();
    if (n == 2) Heard(1, 0);  // the device's answer to "hello" would be none: nothing waits
    ASSERT_TRUE(ToRelay(n, "PING"));
    EXPECT_EQ(Heard(n, 1), std::vector<std::string>{"PONG\r\n"});
    EXPECT_TRUE(Heard(3 - n, 0).empty());
    EXPECT_EQ(relay->RuleHits().at(0), 1u);
}

// Each fault toward the channel acts per datagram: the datagrams the other side sends, as
// the peer gets them; the counters count each datagram and its bytes.
TEST_P(UdpFeaturesTest, FaultsActOnEachDatagram) {
    const int n = GetParam();
    const std::vector<std::string> three = {Datagram(1, 300), Datagram(2, 300), Datagram(3, 300)};
    struct Case {
        const char* name;
        LinkFaults faults;
        std::vector<std::string> sent;
        std::function<void(const std::vector<std::string>&)> check;
    } cases[] = {
        {"DELAY and JITTER: each whole, in order",
         Faults({{"DELAY", "30"}, {"JITTER", "20"}}),
         {Datagram(4, 1), Datagram(5, 1400), Datagram(6, 60000), Datagram(7, 7)},
         [](const std::vector<std::string>& got) {
             EXPECT_EQ(got, (std::vector<std::string>{Datagram(4, 1), Datagram(5, 1400),
                                                      Datagram(6, 60000), Datagram(7, 7)}));
         }},
        {"RATE: each whole, not cut to the rate's steps", Faults({{"RATE", "2000"}}), three,
         [&](const std::vector<std::string>& got) { EXPECT_EQ(got, three); }},
        {"FLIP: each its length, one bit changed", Faults({{"FLIP", "1"}}), three,
         [&](const std::vector<std::string>& got) {
             ASSERT_EQ(got.size(), three.size());
             for (std::size_t i = 0; i < got.size(); ++i) {
                 ASSERT_EQ(got[i].size(), three[i].size());
                 int bits = 0;
                 for (std::size_t b = 0; b < got[i].size(); ++b) {
                     bits +=
                         __builtin_popcount(static_cast<unsigned char>(got[i][b] ^ three[i][b]));
                 }
                 EXPECT_EQ(bits, 1) << "datagram " << i;
             }
         }},
        {"SLICE: a datagram sent as several",
         Faults({{"SLICE", "4"}}),
         {"0123456789"},
         [](const std::vector<std::string>& got) {
             EXPECT_EQ(got, (std::vector<std::string>{"0123", "4567", "89"}));
         }},
        {"CLOSEAFTER: the datagram that reaches the count goes whole, then the close",
         Faults({{"CLOSEAFTER", "500"}}),
         {three[0], three[1]},
         [&](const std::vector<std::string>& got) {
             EXPECT_EQ(got, (std::vector<std::string>{three[0], three[1]}));
         }},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay->SetFaults(n, c.faults);
        const ChannelCounters to = relay->ChannelTotals(n);
        const ChannelCounters from = relay->ChannelTotals(3 - n);
        std::uint64_t bytes = 0;
        for (const std::string& d : c.sent) {
            ASSERT_TRUE(ToRelay(3 - n, d));
            bytes += d.size();
        }
        const std::vector<std::string> got = Heard(n, c.sent.size());
        c.check(got);
        EXPECT_EQ(relay->ChannelTotals(3 - n).blocksReceived, from.blocksReceived + c.sent.size());
        EXPECT_EQ(relay->ChannelTotals(3 - n).bytesReceived, from.bytesReceived + bytes);
        EXPECT_EQ(relay->ChannelTotals(n).bytesSent, to.bytesSent + bytes);
        relay->SetFaults(n, LinkFaults{});
    }
    EXPECT_TRUE(Logged("障害:CLOSEAFTER=500"));
}

// Framed, the messages of one datagram are datagrams of their own: the writes that go out
// together on a TCP stream are never joined here.
TEST_P(UdpFeaturesTest, EachMessageOfADatagramIsADatagram) {
    const int n = GetParam();
    window.values.Of(1).frame = "LEN:5";  // Open's "hello" is one message
    window.values.Of(2).frame = "LEN:5";
    Open();
    ASSERT_TRUE(ToRelay(3 - n, "abcdefghijklmno"));
    EXPECT_EQ(Heard(n, 3), (std::vector<std::string>{"abcde", "fghij", "klmno"}));
}

// HANG holds every datagram while the connection stays; switched off, they go, each whole.
TEST_P(UdpFeaturesTest, HangHoldsDatagramsUntilOff) {
    const int n = GetParam();
    Open();
    relay->SetFaults(n, Faults({{"HANG", "1"}}));
    ASSERT_TRUE(ToRelay(3 - n, "one"));
    ASSERT_TRUE(ToRelay(3 - n, "two"));
    EXPECT_TRUE(Heard(n, 1, 300).empty());
    relay->SetFaults(n, LinkFaults{});
    EXPECT_EQ(Heard(n, 2), (std::vector<std::string>{"one", "two"}));
}

// A datagram has no reset: a reset fault is refused with its *ER* line and the faults in
// force stay; datagrams still go.
TEST_P(UdpFeaturesTest, ResetFaultsAreRefused) {
    const int n = GetParam();
    Open();
    relay->SetFaults(n, Faults({{"DELAY", "10"}}));
    for (const char* key : {"RESETAFTER", "RESETTIME"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(relay->SetFaults(n, Faults({{key, "5"}})));
        EXPECT_TRUE(Logged(std::string(key) + "=5: UDPにはリセットがありません。"));
        EXPECT_EQ(relay->Faults(n), Faults({{"DELAY", "10"}}));
    }
    ASSERT_TRUE(ToRelay(3 - n, "still"));
    EXPECT_EQ(Heard(n, 1), std::vector<std::string>{"still"});
}

// REFUSE turns away each datagram of a new peer of the UDP server, with its line; a UDP
// client's one connection is not accepted, so it goes on.
TEST_P(UdpFeaturesTest, RefuseTurnsAwayNewPeersOfTheServer) {
    const int n = GetParam();
    Open();
    relay->SetFaults(n, Faults({{"REFUSE", "1"}}));
    if (n == 1) {
        stranger = UdpSocket();
        ASSERT_TRUE(SendTo(stranger, relay->ListeningPort(1), "knock"));
        ASSERT_TRUE(Run([&] { return Logged("障害:REFUSE=1"); }));
        EXPECT_TRUE(Heard(2, 0).empty());
        EXPECT_EQ(relay->ConnectionsHeld(1), 1);
    }
    // The peers already there are not new: they still pass.
    ASSERT_TRUE(ToRelay(3 - n, "known"));
    EXPECT_EQ(Heard(n, 1), std::vector<std::string>{"known"});
    EXPECT_EQ(relay->ConnectionsHeld(n), 1);
}

class UdpReplayTest : public UdpFeaturesTest {
  protected:
    // The device answers each datagram its own way, through the relay, into a capture
    // the relay writes; channel 1's conversation is read back.
    RecordedConversation Record() {
        SystemClock clock;
        RecordingLog errors;
        auto capture = std::make_unique<CaptureFile>(folder.File("Log"), clock, errors);
        relay->SetTrafficSink(capture.get());
        Open();  // the client's "hello", which the device leaves unanswered
        for (const auto& [request, answers] : kExchange) {
            EXPECT_TRUE(ToRelay(1, request)) << request;
            EXPECT_EQ(Heard(2, 1), std::vector<std::string>{request});
            for (const std::string& answer : answers) EXPECT_TRUE(ToRelay(2, answer));
            EXPECT_EQ(Heard(1, answers.size()), answers);
        }
        relay->DisconnectAll();
        relay->SetTrafficSink(nullptr);
        capture.reset();
        EXPECT_TRUE(errors.lines.empty());
        std::string file;
        for (const auto& entry : std::filesystem::directory_iterator(folder.File("Log"))) {
            if (entry.path().extension() == ".pcap") file = entry.path().string();
        }
        const CaptureConversations list = ListConversations(file);
        EXPECT_TRUE(list.Ok()) << list.error;
        EXPECT_EQ(list.conversations.size(), 2u);  // the client's and the device's
        for (const ConversationSummary& c : list.conversations) {
            EXPECT_TRUE(c.udp);
            if (c.serverPort == relay->ListeningPort(1) || c.clientPort == UdpPort(client)) {
                return ReadConversation(file, c.number);
            }
        }
        return RecordedConversation{{}, {}, "no conversation on channel 1", {}};
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> kExchange = {
        {"get 1", {"first half", "second half"}},
        {"get 2", {"one answer"}},
    };
};

// A UDP exchange the relay captured, replayed toward a UDP server channel and a TCP one:
// each recorded datagram one block, in order, whatever the channel.
TEST_F(UdpReplayTest, ARecordedUdpExchangeIsPlayedADatagramABlock) {
    const RecordedConversation recorded = Record();
    ASSERT_TRUE(recorded.Ok()) << recorded.error;
    // "hello" and "get 1" one turn (nothing answered between), then the answers and "get 2".
    ASSERT_EQ(recorded.turns.size(), 4u);
    EXPECT_EQ(recorded.turns[0].datagrams, (std::vector<std::uint32_t>{5, 5}));
    EXPECT_EQ(recorded.turns[1].datagrams, (std::vector<std::uint32_t>{10, 11}));
    for (const bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "toward UDP" : "toward TCP");
        log.Clear();
        relay->StartReplay(recorded.turns, ReplaySettings{1, RecordedSide::Server, false, false});
        window.values.Of(1).udp = udp;
        window.values.Port(1) = udp ? "0" : std::to_string(reserved.emplace_back());
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Running());
        if (udp) {
            const int peer = UdpSocket();
            for (const char* d : {"hello", "get 1"}) {
                ASSERT_TRUE(SendTo(peer, relay->ListeningPort(1), d));
            }
            std::vector<std::string> got;
            Run([&] {
                char buffer[64];
                ssize_t n;
                while ((n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
                    got.emplace_back(buffer, static_cast<std::size_t>(n));
                }
                return got.size() >= 2;
            });
            EXPECT_EQ(got, (std::vector<std::string>{"first half", "second half"}));
            close(peer);
        } else {
            const int tcp = Join(1, relay->ListeningPort(1));
            ASSERT_TRUE(SendAll(tcp, "helloget 1"));
            EXPECT_EQ(ReadUntil(tcp, 21), "first halfsecond half");
        }
        std::size_t answered = 0;
        for (const std::string& line : log.lines) {
            if (line.rfind("応答 1=", 0) == 0 && line.find("[再生 2/4]") != std::string::npos) {
                ++answered;
            }
        }
        EXPECT_EQ(answered, 2u);  // one block a datagram
        relay->StopReplay();
        relay->DisconnectAll();
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, UdpFeaturesTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("UdpServer")
                                                    : std::string("UdpClient");
                         });

}  // namespace
}  // namespace kavrel::test
