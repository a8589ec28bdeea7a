// The capture of a UDP channel as tshark and the log view read it: one UDP packet per
// datagram each way, of the peer's family, with valid checksums and no TCP of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "TempFolder.h"
#include "TsharkFollow.h"
#include "log/CaptureFile.h"
#include "log/CaptureReader.h"
#include "log/LogHistory.h"
#include "log/SystemClock.h"
#include "traffic/RecordedConversation.h"
#include "traffic/RecordedConversation.h"

namespace kavrel::test {
namespace {

struct Family {
    const char* name;
    int family;
    const char* loopback;
};

// A non-blocking UDP socket on the family's loopback, any port; -1 when the system refuses.
int UdpSocket(const Family& f) {
    const int fd = socket(f.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const SocketAddress at = SocketAddress::FromNumeric(f.loopback, 0);
    if (bind(fd, at.Get(), at.Length()) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int UdpPort(int fd) {
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

bool SendTo(int fd, const Family& f, int port, const std::string& bytes) {
    const SocketAddress to = SocketAddress::FromNumeric(f.loopback, port);
    return sendto(fd, bytes.data(), bytes.size(), 0, to.Get(), to.Length()) ==
           static_cast<ssize_t>(bytes.size());
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 0x0F];
    }
    return hex;
}

// One datagram as the capture should show it.
struct Packet {
    int from = 0;  // ports
    int to = 0;
    std::string payload;
    bool operator==(const Packet&) const = default;
};

class UdpCaptureTest : public RelayTest, public ::testing::WithParamInterface<Family> {
  protected:
    void TearDown() override {
        relay->SetTrafficSink(nullptr);
        RelayTest::TearDown();
        for (const int fd : udp) close(fd);
    }
    int Udp() {
        const int fd = UdpSocket(GetParam());
        if (fd >= 0) udp.push_back(fd);
        return fd;
    }
    // The datagrams waiting on `fd`, each whole.
    static void ReceiveAll(int fd, std::vector<std::string>& into) {
        static char buffer[70000];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
            into.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }

    TempFolder folder;
    SystemClock clock;
    RecordingLog errors;
    std::vector<int> udp;
};

// Two peers of a UDP server channel send datagrams of several sizes to a TCP peer of
// channel 2, whose blocks go back to both as datagrams: tshark finds exactly those
// datagrams as UDP packets between each peer's port and the channel's, of the peer's IP
// version, with their lengths and good checksums, and no TCP but channel 2's connection;
// the log view shows each as a 受 or 送 line of its peer.
TEST_P(UdpCaptureTest, EachDatagramIsOneUdpPacketOfItsPeer) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    const Family& f = GetParam();
    const int probe = UdpSocket(f);
    if (probe < 0) GTEST_SKIP() << f.name << " loopback is not available";
    close(probe);
    auto capture = std::make_unique<CaptureFile>(folder.File("Log"), clock, errors);
    relay->SetTrafficSink(capture.get());
    window.SetMode(1, true);
    window.values.Port(1) = "0";
    window.values.Bind(1) = f.loopback;
    window.values.Of(1).udp = true;
    const int port2 = ServerChannel(2);
    relay->ConnectAll();
    Settle();
    ASSERT_TRUE(Running()) << (log.lines.empty() ? "" : log.lines.back());
    const int port = relay->ListeningPort(1);
    const int tcp = Join(2, port2);
    const int peers[] = {Udp(), Udp()};
    ASSERT_GE(peers[0], 0);
    ASSERT_GE(peers[1], 0);

    std::vector<Packet> expected;
    std::string toTcp;
    for (int round = 0; round < 3; ++round) {
        for (const int peer : peers) {
            const std::size_t size = round == 2 ? 60000 : 1 + static_cast<std::size_t>(round) * 999;
            std::string datagram(size, '\0');
            for (std::size_t i = 0; i < size; ++i) {
                datagram[i] = static_cast<char>((peer * 7 + round * 13 + i) & 0xFF);
            }
            ASSERT_TRUE(SendTo(peer, f, port, datagram));
            expected.push_back({UdpPort(peer), port, datagram});
            toTcp += datagram;
            std::string heard;
            ASSERT_TRUE(Run([&] {
                char buffer[65536];
                ssize_t n;
                while ((n = recv(tcp, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    heard.append(buffer, static_cast<std::size_t>(n));
                }
                return heard.size() >= datagram.size();
            }));
            ASSERT_EQ(heard, datagram);
        }
    }
    for (const std::string block : {"answer one", "and two"}) {
        ASSERT_EQ(send(tcp, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
        for (const int peer : peers) {
            std::vector<std::string> got;
            ASSERT_TRUE(Run([&] {
                ReceiveAll(peer, got);
                return !got.empty();
            }));
            ASSERT_EQ(got, std::vector<std::string>{block});
            expected.push_back({port, UdpPort(peer), block});
        }
    }
    relay->DisconnectAll();
    relay->SetTrafficSink(nullptr);
    capture.reset();
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(folder.File("Log"))) {
        if (entry.path().extension() == ".pcap") file = entry.path().string();
    }
    ASSERT_FALSE(file.empty());

    const std::string ipVersion = f.family == AF_INET6 ? "6" : "4";
    std::istringstream fields(RunCommand(
        "tshark -r '" + file + "' -o udp.check_checksum:TRUE -o ip.check_checksum:TRUE -Y udp" +
        " -T fields -e ip.version -e ip.src -e ipv6.src -e udp.srcport -e udp.dstport" +
        " -e udp.length -e udp.checksum.status -e udp.payload 2>/dev/null"));
    std::vector<Packet> captured;
    std::string line;
    while (std::getline(fields, line)) {
        std::vector<std::string> field;
        std::istringstream split(line);
        std::string one;
        while (std::getline(split, one, '\t')) field.push_back(one);
        field.resize(8);
        SCOPED_TRACE(line.substr(0, 80));
        EXPECT_EQ(field[0], ipVersion);
        EXPECT_EQ(field[1] + field[2], f.loopback);
        EXPECT_EQ(field[6], "1");  // a good checksum
        const Packet packet{std::stoi(field[3]), std::stoi(field[4]), FromHex(field[7])};
        EXPECT_EQ(std::stoul(field[5]), packet.payload.size() + 8);
        captured.push_back(packet);
    }
    EXPECT_EQ(captured.size(), expected.size());
    EXPECT_TRUE(captured == expected);
    // No handshake nor end for the datagrams: the only TCP is channel 2's connection.
    EXPECT_EQ(RunCommand("tshark -r '" + file +
                         "' -Y 'tcp.flags.syn==1 && tcp.flags.ack==0' -T fields -e tcp.dstport "
                         "2>/dev/null"),
              std::to_string(port2) + "\n");

    // The log view: each datagram one line of its peer, as the relay's TCP connections are.
    const std::string peerAddress = f.family == AF_INET6 ? "::1" : "127.0.0.1";
    auto headOf = [&](const Packet& p) {
        const bool fromPeer = p.to == port;
        std::string head = FormatLogLine(fromPeer ? LogEntry::Received : LogEntry::Sent, 1,
                                         peerAddress, fromPeer ? p.from : p.to);
        head[5] = '?';
        return head;
    };
    std::vector<std::string> wanted;
    for (const Packet& p : expected) wanted.push_back(headOf(p) + "|" + Hex(p.payload));
    LogHistory history;
    CaptureCounts counts;
    ASSERT_TRUE(ReadCaptureFile(file, history, &counts).Ok());
    std::vector<std::string> shown;
    for (const LogLine& l : history.Lines()) {
        if (l.Data() == nullptr) continue;
        const std::string head(l.Head());
        if (head.find(peerAddress) == std::string::npos) continue;
        if (head.find(std::to_string(UdpPort(peers[0]))) == std::string::npos &&
            head.find(std::to_string(UdpPort(peers[1]))) == std::string::npos) {
            continue;
        }
        shown.push_back(
            head + "|" +
            Hex(std::string(reinterpret_cast<const char*>(l.Data()->Bytes()), l.Data()->Length())));
    }
    EXPECT_EQ(shown, wanted);
    EXPECT_EQ(counts.relayed, counts.dataSegments);

    // For a replay: the TCP conversation keeps its number, each peer's datagrams are a UDP
    // conversation after it.
    const CaptureConversations list = ListConversations(file);
    ASSERT_TRUE(list.Ok()) << list.error;
    ASSERT_EQ(list.conversations.size(), 3u);
    EXPECT_EQ(list.conversations[0].number, 1);
    EXPECT_FALSE(list.conversations[0].udp);
    for (int i : {1, 2}) {
        const ConversationSummary& c = list.conversations[static_cast<std::size_t>(i)];
        EXPECT_EQ(c.number, i + 1);
        EXPECT_TRUE(c.udp);
        EXPECT_EQ(c.clientPort, UdpPort(peers[i - 1]));
        EXPECT_EQ(c.serverPort, port);
        EXPECT_EQ(c.clientBytes, 1u + 1000u + 60000u);
        EXPECT_EQ(c.serverBytes, 17u);
        EXPECT_EQ(c.turns, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, UdpCaptureTest,
                         ::testing::Values(Family{"IPv4", AF_INET, "127.0.0.1"},
                                           Family{"IPv6", AF_INET6, "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel::test
