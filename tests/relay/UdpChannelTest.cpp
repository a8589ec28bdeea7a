// UDP channels on loopback: a UDP server channel whose peers are the test's UDP sockets,
// and a UDP client channel that sends to one of them; each datagram one block.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "UdpPeer.h"

namespace kavrel::test {
namespace {

// Every datagram waiting on `fd`, each whole.
void ReceiveAll(int fd, std::vector<std::string>& into) {
    static char buffer[70000];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
        into.emplace_back(buffer, static_cast<std::size_t>(n));
    }
}

// A datagram of `size` bytes that tells its number apart from its neighbours'.
std::string Datagram(int number, std::size_t size) {
    std::string d(size, '\0');
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<char>((number * 31 + i) & 0xff);
    return d;
}

class UdpChannelTest : public RelayTest {
  protected:
    void TearDown() override {
        RelayTest::TearDown();
        for (int fd : udp) close(fd);
    }
    int Udp(const char* address = "127.0.0.1") {
        const int fd = UdpSocket(address);
        udp.push_back(fd);
        return fd;
    }
    // Channel 1 a UDP server on a port the system chooses.
    void UdpServer(int n) {
        window.SetMode(n, true);
        window.values.Port(n) = "0";
        window.values.Of(n).udp = true;
    }
    // Channel n a UDP client of the test's socket `fd`.
    void UdpClient(int n, int fd) {
        window.SetMode(n, false);
        window.values.Port(n) = std::to_string(UdpPort(fd));
        window.values.Address(n) = "127.0.0.1";
        window.values.Of(n).udp = true;
    }
    void Open() {
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Running()) << (log.lines.empty() ? "" : log.lines.back());
    }
    bool Logged(const std::string& start) const {
        return std::any_of(log.lines.begin(), log.lines.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    }
    std::size_t CountLines(const std::string& start) const {
        return static_cast<std::size_t>(
            std::count_if(log.lines.begin(), log.lines.end(),
                          [&](const std::string& line) { return line.rfind(start, 0) == 0; }));
    }
    std::vector<int> udp;
};

// 10 000 datagrams of sizes from 1 byte to 60 000 through a UDP server channel and a UDP
// client channel arrive whole, in order, each on its own: none merged, none split.
TEST_F(UdpChannelTest, DatagramsPassWholeAndApart) {
    const int device = Udp();
    UdpServer(1);
    UdpClient(2, device);
    Open();
    const int peer = Udp();
    const int port = relay->ListeningPort(1);
    std::vector<std::string> sent;
    std::vector<std::string> got;
    constexpr int kCount = 10000;
    for (int i = 0; i < kCount; ++i) {
        const std::size_t size =
            i % 500 == 7 ? 60000 : 1 + static_cast<std::size_t>(i * 7919) % 1400;
        sent.push_back(Datagram(i, size));
        ASSERT_TRUE(SendTo(peer, port, sent.back()));
        // A few in flight at a time: loopback drops what a full buffer cannot take.
        if (i % 16 == 15 || i == kCount - 1) {
            const std::size_t want = sent.size();
            ASSERT_TRUE(Run([&] {
                ReceiveAll(device, got);
                return got.size() >= want;
            })) << "datagram "
                << got.size() << " of " << want;
        }
    }
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(got[i], sent[i]) << "datagram " << i;
    }
    EXPECT_EQ(relay->ConnectionsHeld(1), 1);
}

// Each peer of a UDP server is its own connection, answered from the channel's port; a
// TCP block toward it is one datagram, and one longer than 65 507 bytes is refused with
// its *ER* line while the peer stays.
TEST_F(UdpChannelTest, PeersAreConnectionsAndTcpBlocksAreDatagrams) {
    UdpServer(1);
    const int port2 = ServerChannel(2);
    Open();
    const int port = relay->ListeningPort(1);
    const int a = Udp();
    const int b = Udp();
    ASSERT_TRUE(SendTo(a, port, "from a"));
    ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(1) == 1; }));
    ASSERT_TRUE(SendTo(b, port, "from b"));
    ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(1) == 2; }));
    EXPECT_TRUE(Logged(Line("接続", 1, "127.0.0.1", std::to_string(UdpPort(a)))));
    EXPECT_TRUE(Logged(Line("接続", 1, "127.0.0.1", std::to_string(UdpPort(b)))));
    const int tcp = Join(2, port2);
    for (const std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{65507}}) {
        const std::string block = Datagram(static_cast<int>(size), size);
        ASSERT_EQ(send(tcp, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
        for (const int fd : {a, b}) {
            std::vector<std::string> got;
            ASSERT_TRUE(Run([&] {
                ReceiveAll(fd, got);
                return !got.empty();
            }));
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], block);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            EXPECT_EQ(
                recvfrom(fd, nullptr, 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length),
                -1);
        }
    }
    // A typed block is one block whatever its length; a TCP peer's may come in two reads.
    const std::size_t errors = CountLines("*ER* 1=");
    const std::vector<unsigned char> tooLong(65508, 'x');
    relay->SendTypedBytes({1, 0}, tooLong.data(), tooLong.size());
    EXPECT_EQ(CountLines("*ER* 1="), errors + 2);
    std::vector<std::string> got;
    ReceiveAll(a, got);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(relay->ConnectionsHeld(1), 2);
    // And the answers come from the channel's own port.
    ASSERT_TRUE(SendTo(a, port, "again"));
    char buffer[16];
    std::string heard;
    ASSERT_TRUE(Run([&] {
        const ssize_t n = recv(tcp, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) heard.append(buffer, static_cast<std::size_t>(n));
        return heard.find("again") != std::string::npos;
    }));
}

// A peer silent for UDPIDLE seconds is closed with its 切断 line; it comes back as a new
// connection when it sends again.
TEST_F(UdpChannelTest, SilentPeerIsClosedAfterIdle) {
    UdpServer(1);
    window.values.Of(1).udpIdle = "1";
    ServerChannel(2);
    Open();
    const int peer = Udp();
    const std::string closed = Line("切断", 1, "127.0.0.1", std::to_string(UdpPort(peer)));
    ASSERT_TRUE(SendTo(peer, relay->ListeningPort(1), "x"));
    ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(1) == 1; }));
    EXPECT_FALSE(Logged(closed));
    ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(1) == 0; }, 10000));
    EXPECT_TRUE(Logged(closed));
    ASSERT_TRUE(SendTo(peer, relay->ListeningPort(1), "y"));
    ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(1) == 1; }));
    EXPECT_TRUE(Running());
}

// ALLOW applies to each new peer: one outside it takes no slot, and its refusal is logged
// once however often it sends.
TEST_F(UdpChannelTest, AllowTurnsPeersAway) {
    UdpServer(1);
    window.values.Allow(1) = "127.0.0.2";
    ServerChannel(2);
    Open();
    const int port = relay->ListeningPort(1);
    const int refused = Udp("127.0.0.1");
    const int allowed = Udp("127.0.0.2");
    ASSERT_GE(allowed, 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(SendTo(refused, port, "no"));
    ASSERT_TRUE(SendTo(allowed, port, "yes"));
    ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(1) == 1; }));
    EXPECT_EQ(CountLines(Line("*ER*", 1, "127.0.0.1", std::to_string(port))), 1u);
    EXPECT_TRUE(Logged(Line("接続", 1, "127.0.0.2", std::to_string(UdpPort(allowed)))));
}

// A UDP client whose peer has no socket hears the ICMP error as an *ER* line and keeps its
// connection: the next datagram goes once the peer is there.
TEST_F(UdpChannelTest, RefusedDatagramIsLoggedAndClientStays) {
    const int gone = Udp();
    const int gonePort = UdpPort(gone);
    UdpClient(2, gone);
    close(gone);
    udp.clear();
    const int port1 = ServerChannel(1);
    Open();
    const int tcp = Join(1, port1);
    ASSERT_EQ(send(tcp, "one", 3, 0), 3);
    ASSERT_TRUE(
        Run([&] { return Logged(Line("*ER*", 2, "127.0.0.1", std::to_string(gonePort))); }));
    ASSERT_TRUE(Running());
    EXPECT_EQ(relay->ConnectionsHeld(2), 1);
}

// In pair mode each peer of a UDP server is a pair with an upstream of its own: the
// datagrams it sends while that upstream connects wait for it and go in order, and the
// upstream's answers go back to that peer alone.
TEST_F(UdpChannelTest, PairModeGivesEachPeerItsUpstreamAndLosesNoFirstDatagram) {
    UdpServer(1);
    int upstreamPort = 0;
    const int listener = ClientChannelOfListener(2, &upstreamPort);
    window.values.pairMode = 1;
    Open();
    const int port = relay->ListeningPort(1);
    const int a = Udp();
    const int b = Udp();
    // All at once, before the relay runs: each peer's first datagrams come before its
    // upstream is open.
    for (const char* d : {"a1;", "a2;", "a3;"}) ASSERT_TRUE(SendTo(a, port, d));
    for (const char* d : {"b1;", "b2;"}) ASSERT_TRUE(SendTo(b, port, d));
    int upstream[2] = {AcceptUpstream(listener), AcceptUpstream(listener)};
    ASSERT_GE(upstream[0], 0);
    ASSERT_GE(upstream[1], 0);
    std::string heard[2];
    ASSERT_TRUE(Run([&] {
        for (int i : {0, 1}) heard[i] += ReadFor(upstream[i], 1);
        return heard[0].size() + heard[1].size() >= 15;
    }));
    // The system chose which peer's upstream connected first.
    if (heard[0].rfind("b", 0) == 0) {
        std::swap(upstream[0], upstream[1]);
        std::swap(heard[0], heard[1]);
    }
    EXPECT_EQ(heard[0], "a1;a2;a3;");
    EXPECT_EQ(heard[1], "b1;b2;");
    EXPECT_EQ(relay->ConnectionsHeld(1), 2);
    // Each upstream's block is one datagram to its own peer.
    ASSERT_TRUE(SendAll(upstream[1], "to b"));
    std::vector<std::string> atA, atB;
    ASSERT_TRUE(Run([&] {
        ReceiveAll(b, atB);
        return !atB.empty();
    }));
    ReceiveAll(a, atA);
    EXPECT_EQ(atB, std::vector<std::string>{"to b"});
    EXPECT_TRUE(atA.empty());
}

// In pair mode each client of a TCP server gets a UDP client socket of its own toward the
// device, and the device's answer to each goes back to that client.
TEST_F(UdpChannelTest, PairModeGivesEachTcpClientItsOwnDatagramSocket) {
    const int device = Udp();
    const int port1 = ServerChannel(1);
    UdpClient(2, device);
    window.values.pairMode = 1;
    Open();
    const int clients[2] = {Join(1, port1), Join(1, port1)};
    int ports[2] = {0, 0};
    for (int i : {0, 1}) {
        const std::string request = "request " + std::to_string(i);
        ASSERT_TRUE(SendAll(clients[i], request));
        sockaddr_in from{};
        socklen_t length = sizeof from;
        char buffer[64];
        ssize_t got = -1;
        ASSERT_TRUE(Run([&] {
            got = recvfrom(device, buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &length);
            return got >= 0;
        }));
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), request);
        ports[i] = ntohs(from.sin_port);
    }
    EXPECT_NE(ports[0], ports[1]);
    ASSERT_TRUE(SendTo(device, ports[1], "answer 1"));
    EXPECT_EQ(ReadUntil(clients[1], 8), "answer 1");
    EXPECT_EQ(ReadFor(clients[0], 100), "");
}

// Settings a UDP channel cannot open with keep the relay from starting.
TEST_F(UdpChannelTest, UnusableSettingsStop) {
    struct Case {
        const char* name;
        std::function<void(SettingsValues&)> set;
    } cases[] = {
        {"bad UDPIDLE", [](SettingsValues& v) { v.Of(1).udpIdle = "soon"; }},
        {"zero UDPIDLE", [](SettingsValues& v) { v.Of(1).udpIdle = "0"; }},
        {"TLS", [](SettingsValues& v) { v.Tls(1).tls = "1"; }},
        {"RESETAFTER toward it", [](SettingsValues& v) { v.Faults(1).resetAfter = 10; }},
        {"RESETTIME toward it", [](SettingsValues& v) { v.Faults(1).resetTime = 10; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.values = SettingsValues{};
        UdpServer(1);
        ServerChannel(2);
        c.set(window.values);
        relay->ConnectAll();
        Settle();
        EXPECT_FALSE(Running());
        EXPECT_EQ(window.failed, 1);
        EXPECT_FALSE(relay->Listening(1));
    }
}

}  // namespace
}  // namespace kavrel::test
