// Conversations read back from a capture for a replay: Kavrel's own pcap, the same as
// pcapng, any traffic as libtins' stream follower reads it, captures of many conversations,
// packets that cannot be read, and files that cannot be read through.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/packet.h>
#include <tins/tcp_ip/stream_follower.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "TsharkFollow.h"
#include "log/CaptureFile.h"
#include "log/LogCatalogue.h"
#include "log/LogTestSupport.h"
#include "log/PastLogReader.h"
#include "log/SystemClock.h"
#include "log/TcpPacket.h"
#include "platform/SocketAddress.h"
#include "traffic/RecordedConversation.h"

// The address sanitizer keeps freed memory aside for a while and pads every allocation:
// memory bounds are its own there.
#if defined(__SANITIZE_ADDRESS__)
#define KAVREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells of the sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__. The inner
// #if keeps the __has_feature call away from a preprocessor that does not know it.
#define KAVREL_TEST_ASAN 1
#endif
#endif

namespace kavrel {
namespace {

using test::TempDir;

// Collects what the capture reports while it writes, so that a test can require that it reported
// nothing.
class Sink : public LogSink {
  public:
    // Copies by length, so the text need not end in a zero byte and may be reused by the caller.
    void AddLogLine(const char* text, std::size_t length) override {
        lines.emplace_back(text, length);
    }
    std::vector<std::string> lines;
};

// Keeps each byte as it is, zeros included, so that turns can be compared with string literals.
std::string Text(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Bytes the relay got from its peer. The peer opened the connection here, so they are read back as
// the client's side.
void Receive(CaptureFile& capture, std::uint64_t id, const std::string& bytes) {
    capture.Received(id, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
// Bytes the relay sent to its peer, read back as the server's side.
void Send(CaptureFile& capture, std::uint64_t id, const std::string& bytes) {
    capture.Sent(id, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Two connections the relay accepted, interleaved: a redis-like exchange and a greeting.
std::string WriteCapture(const TempDir& dir) {
    SystemClock clock;
    Sink errors;
    {
        // The inner block ends the capture's life before the directory is searched, so the file is
        // looked up and read only after its writer is gone.
        CaptureFile capture(dir.Path(), clock, errors);
        // The peer's end comes first and the relay's second. The listing is expected to show them
        // as client and server in that order.
        capture.Opened(1, 1, SocketAddress::FromNumeric("127.0.0.1", 50001),
                       SocketAddress::FromNumeric("127.0.0.1", 6379), true);
        capture.Opened(2, 1, SocketAddress::FromNumeric("127.0.0.2", 50002),
                       SocketAddress::FromNumeric("127.0.0.1", 6379), true);
        Receive(capture, 1, "PING\r\n");
        // Falls between the PING and its answer, so a reader that did not keep connections apart
        // would break up the first one's turns.
        Send(capture, 2, "HELLO\r\n");
        // The answer goes out in two writes with nothing from the client between them, so it must
        // come back as the single turn "+PONG\r\n".
        Send(capture, 1, "+PON");
        Send(capture, 1, "G\r\n");
        Receive(capture, 1, "GET k");  // one message in two reads: one turn
        Receive(capture, 1, "\r\n");
        Send(capture, 1, "$1\r\nv\r\n");
        capture.Closed(1, false);
        capture.Closed(2, true);
    }
    EXPECT_TRUE(errors.lines.empty());
    // The capture names its own file, so it is found by its extension. An empty string means there
    // was none.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        if (entry.path().extension() == ".pcap") return entry.path().string();
    }
    return std::string();
}

// The checks shared by the pcap and pcapng tests, matched to what WriteCapture puts in: the
// listing first, then both conversations read by their numbers.
void ExpectRedisExchange(const std::string& file) {
    const CaptureConversations list = ListConversations(file);
    // A failed ASSERT leaves only this helper, not the test that called it, so the callers have
    // nothing after the call that relies on it.
    ASSERT_TRUE(list.Ok()) << list.error;
    ASSERT_EQ(list.conversations.size(), 2u);
    const ConversationSummary& first = list.conversations[0];
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(first.clientAddress, "127.0.0.1");
    EXPECT_EQ(first.clientPort, 50001);
    EXPECT_EQ(first.serverPort, 6379);
    // "PING\r\n" is 6 bytes and "GET k\r\n" 7. On the other side "+PONG\r\n" and "$1\r\nv\r\n" are
    // 7 each, 14 in all.
    EXPECT_EQ(first.clientBytes, 13u);
    EXPECT_EQ(first.serverBytes, 14u);
    EXPECT_EQ(first.turns, 4u);
    EXPECT_FALSE(first.partial);
    EXPECT_EQ(list.conversations[1].clientAddress, "127.0.0.2");
    // The second conversation has only the relay's greeting, so it counts one turn and none for
    // the silent client.
    EXPECT_EQ(list.conversations[1].turns, 1u);

    const RecordedConversation one = ReadConversation(file, 1);
    ASSERT_TRUE(one.Ok()) << one.error;
    ASSERT_EQ(one.turns.size(), 4u);
    const std::pair<RecordedSide, std::string> expected[] = {
        {RecordedSide::Client, "PING\r\n"},
        {RecordedSide::Server, "+PONG\r\n"},
        {RecordedSide::Client, "GET k\r\n"},
        {RecordedSide::Server, "$1\r\nv\r\n"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(one.turns[i].side, expected[i].first) << i;
        EXPECT_EQ(Text(one.turns[i].bytes), expected[i].second) << i;
        // Equal stamps are allowed, since two packets can fall in the same microsecond. What must
        // hold is that time does not run backwards within a turn or from one turn to the next.
        EXPECT_LE(one.turns[i].firstUs, one.turns[i].lastUs);
        if (i > 0) {
            EXPECT_LE(one.turns[i - 1].lastUs, one.turns[i].firstUs);
        }
    }
    const RecordedConversation greeting = ReadConversation(file, 2);
    ASSERT_TRUE(greeting.Ok()) << greeting.error;
    ASSERT_EQ(greeting.turns.size(), 1u);
    EXPECT_EQ(greeting.turns[0].side, RecordedSide::Server);
    EXPECT_EQ(Text(greeting.turns[0].bytes), "HELLO\r\n");
}

TEST(RecordedConversation, OwnCaptureGivesEachConversationItsTurns) {
    TempDir dir;
    const std::string file = WriteCapture(dir);
    ASSERT_FALSE(file.empty());
    ExpectRedisExchange(file);
}

TEST(RecordedConversation, PcapngAsWiresharkWritesItReadsTheSame) {
    // `command -v` prints nothing for a program that is not installed, so empty output skips the
    // test instead of failing it.
    if (test::RunCommand("command -v editcap").empty()) GTEST_SKIP() << "editcap is missing";
    TempDir dir;
    const std::string file = WriteCapture(dir);
    const std::string pcapng = dir.File("converted.pcapng");
    test::RunCommand("editcap -F pcapng '" + file + "' '" + pcapng + "' 2>&1");
    // Stands for a check of editcap's exit status, which is not looked at: without an output file
    // the checks below would tell nothing about the reader.
    ASSERT_TRUE(std::filesystem::exists(pcapng));
    ExpectRedisExchange(pcapng);
}

// Anything that is not a whole capture is refused with a reason, and nothing is listed.
TEST(RecordedConversation, WhatIsNotAWholeCaptureIsRefusedWithAReason) {
    TempDir dir;
    const std::string good = WriteCapture(dir);
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The cases cut at byte 30 and five bytes before the end, and the damage starts at byte 24, so
    // a nearly empty file would prove nothing.
    ASSERT_GT(bytes.size(), 100u);
    struct Case {
        const char* name;
        std::string content;  // written to the file; "<none>": no file at all
        std::string reason;   // found in the error
    };
    // The cut at 30 bytes leaves the 24-byte file header and 6 of the first packet's 16-byte
    // record header. Taking five bytes off the end cuts into the last packet itself, and there the
    // reason must name the packet by its position.
    const Case cases[] = {
        {"missing", "<none>", "No such file"},
        {"empty", "", "truncated"},
        {"text", "PING\r\n+PONG\r\nthis is no capture at all\r\n", "format"},
        {"cut in a packet", bytes.substr(0, bytes.size() - 5), "番目のパケット"},
        {"cut in a header", bytes.substr(0, 30), "truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".pcap");
        if (c.content != "<none>") std::ofstream(path, std::ios::binary) << c.content;
        const CaptureConversations list = ListConversations(path);
        EXPECT_FALSE(list.Ok());
        EXPECT_NE(list.error.find(c.reason), std::string::npos) << list.error;
        EXPECT_TRUE(list.conversations.empty());
        // Reading must refuse the file by itself, without relying on a listing having been made
        // first.
        EXPECT_FALSE(ReadConversation(path, 1).Ok());
    }
    // Damaged anywhere in its packets, a capture is read or refused, never more.
    for (std::size_t at = 24; at < bytes.size(); at += 7) {
        std::string damaged = bytes;
        // An XOR with a value other than zero changes the byte whatever it was. The damage starts
        // behind the 24-byte file header, and steps of 7 shift against fields of 2 and 4 bytes, so
        // different bytes of them are hit.
        damaged[at] = static_cast<char>(damaged[at] ^ 0xA5);
        const std::string path = dir.File("damaged.pcap");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
        const CaptureConversations list = ListConversations(path);
        // A failed listing must not hand out the conversations it had gathered before the fault.
        EXPECT_TRUE(list.Ok() || list.conversations.empty()) << at;
        // Whatever was listed is also read. The result is not checked, as either outcome will do,
        // but the call has to come back.
        for (const ConversationSummary& c : list.conversations) ReadConversation(path, c.number);
    }
    // The capture holds two conversations numbered from 1, so 3 is past the last and 0 before the
    // first.
    EXPECT_FALSE(ReadConversation(good, 3).Ok());
    EXPECT_FALSE(ReadConversation(good, 0).Ok());
}

// A packet as it crossed the network (IPv4 or IPv6 first), and when.
struct Wire {
    std::vector<unsigned char> bytes;
    // Microseconds since the epoch. The writer splits them into the two stamp fields of a pcap
    // record.
    std::int64_t us = 0;
    // The default is the largest size_t, so taking the smaller of it and the packet's size keeps
    // the whole packet.
    std::size_t kept = ~std::size_t{0};  // bytes of it the capture holds, when fewer
};

// A pcap file of raw IP packets (LINKTYPE_RAW), or of Ethernet frames holding them,
// microsecond stamps, written byte by byte.
void WriteRawCapture(const std::string& path, const std::vector<Wire>& wires,
                     bool ethernet = false) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Writes the low `bytes` bytes of the value, lowest first, whatever the byte order of the
    // machine.
    auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(value >> (8 * i)));
    };
    // The magic number tells a reader both the byte order and that stamps are in microseconds.
    // Version 2.4, two zero fields, the largest packet length and the link type follow.
    put(0xA1B2C3D4, 4);
    put(2, 2);
    put(4, 2);
    put(0, 4);
    put(0, 4);
    put(65535, 4);
    put(ethernet ? 1 : 101, 4);
    // Both lengths of a record count the Ethernet header's 14 bytes too.
    const std::uint32_t link = ethernet ? 14 : 0;
    for (const Wire& w : wires) {
        // The captured length uses `kept`, the original length the whole packet. With 30 bytes
        // kept on Ethernet the record says 44 captured, and a reader can tell that the packet was
        // cut only by comparing the two.
        const std::size_t kept = std::min(w.kept, w.bytes.size());
        put(static_cast<std::uint32_t>(w.us / 1000000), 4);
        put(static_cast<std::uint32_t>(w.us % 1000000), 4);
        put(link + static_cast<std::uint32_t>(kept), 4);
        put(link + static_cast<std::uint32_t>(w.bytes.size()), 4);
        if (ethernet) {
            // The high four bits of the first byte are the IP version. The EtherType has to agree
            // with it, and damage that sets the byte to 0x44 still counts as IPv4.
            const bool v6 = (w.bytes[0] >> 4) == 6;
            // Destination and source address, then the type. The lengths are given because the
            // literals contain zero bytes, at which a plain string write would stop.
            out.write("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01", 12);
            out.write(v6 ? "\x86\xdd" : "\x08\x00", 2);
        }
        out.write(reinterpret_cast<const char*>(w.bytes.data()),
                  static_cast<std::streamsize>(kept));
    }
}

// Turns a numeric address, IPv4 or IPv6, into the form the packet builders take. The family of the
// address decides which kind of IP packet they build.
TcpEndpoint End(const char* address, int port) {
    return EndpointOf(SocketAddress::FromNumeric(address, port));
}

// Builds one packet. `seq` is the number of the first byte of `data`. A SYN and a FIN each take up
// one number as well, which the callers must count themselves.
Wire Segment(const TcpEndpoint& from, const TcpEndpoint& to, std::uint8_t flags, std::uint32_t seq,
             std::uint32_t ack, const std::string& data, std::int64_t us) {
    Wire w;
    w.us = us;
    TcpSegment segment;
    segment.seq = seq;
    segment.ack = ack;
    segment.flags = flags;
    segment.window = 65535;
    segment.mss = 1460;
    BuildTcpPacket(w.bytes, from, to, segment, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    return w;
}

// What the conversations of `wires` are as libtins' stream follower, fed every packet,
// gives them: the listing, and each listed conversation's turns.
struct AsFollowed {
    // Only conversations that carried data, with the numbers they got when their streams began.
    std::vector<ConversationSummary> listed;
    // Keyed by conversation number, not by place in `listed`, since the numbers can have gaps.
    std::map<int, std::vector<RecordedTurn>> turns;
};

// Gives the expected answer for the comparison test: callbacks collect what libtins reassembles
// from the same packets, without going through a capture file.
AsFollowed FollowWithLibtins(const std::vector<Wire>& wires) {
    Tins::TCPIP::StreamFollower follower;
    // Without this, a connection whose SYN is not in the traffic would be ignored, and
    // conversations caught midway could not be compared.
    follower.follow_partial_streams(true);
    // A thousand years, so that no stream is ended for being quiet.
    follower.stream_keep_alive(std::chrono::hours(24 * 365 * 1000));
    // These three are held by reference in the callbacks, so they have to outlive the packet loop
    // below.
    std::vector<ConversationSummary> all;
    std::vector<int> lastSide;
    std::map<int, std::vector<RecordedTurn>> turns;
    follower.new_stream_callback([&](Tins::TCPIP::Stream& stream) {
        ConversationSummary summary;
        // The number is given when the stream appears, before it is known whether data will come.
        // A connection without data therefore uses up a number although it is not listed.
        summary.number = static_cast<int>(all.size()) + 1;
        summary.clientAddress = stream.is_v6() ? stream.client_addr_v6().to_string()
                                               : stream.client_addr_v4().to_string();
        summary.serverAddress = stream.is_v6() ? stream.server_addr_v6().to_string()
                                               : stream.server_addr_v4().to_string();
        summary.clientPort = stream.client_port();
        summary.serverPort = stream.server_port();
        summary.startUs = stream.create_time().count();
        summary.partial = stream.is_partial_stream();
        all.push_back(summary);
        // -1 matches neither side, so the first data opens a turn whoever sends it.
        lastSide.push_back(-1);
        const std::size_t index = all.size() - 1;
        // `index` is copied because it is gone when this callback returns, while the data comes
        // later. The entry is looked up by index each time, as a reference into `all` would dangle
        // once another stream made the vector grow.
        auto data = [&, index](RecordedSide side, const std::vector<std::uint8_t>& payload,
                               std::int64_t at) {
            ConversationSummary& c = all[index];
            (side == RecordedSide::Client ? c.clientBytes : c.serverBytes) += payload.size();
            std::vector<RecordedTurn>& kept = turns[c.number];
            // A turn lasts until the other side has data. Two payloads in a row from the server
            // join one turn, and only a change of side raises the count.
            if (lastSide[index] != static_cast<int>(side)) {
                ++c.turns;
                lastSide[index] = static_cast<int>(side);
                kept.push_back(RecordedTurn{side, {}, at, 0});
            }
            kept.back().bytes.insert(kept.back().bytes.end(), payload.begin(), payload.end());
            // Moves on with each payload, while the first stamp stays that of the payload that
            // opened the turn. The 0 given there is overwritten here at once.
            kept.back().lastUs = at;
        };
        // last_seen is the stamp of the packet being processed, so bytes held back behind a hole
        // are dated by the packet that filled it, not by their own arrival.
        stream.client_data_callback([data](Tins::TCPIP::Stream& s) {
            data(RecordedSide::Client, s.client_payload(), s.last_seen().count());
        });
        stream.server_data_callback([data](Tins::TCPIP::Stream& s) {
            data(RecordedSide::Server, s.server_payload(), s.last_seen().count());
        });
    });
    for (const Wire& w : wires) {
        std::unique_ptr<Tins::PDU> pdu;
        if ((w.bytes[0] >> 4) == 6) {
            pdu = std::make_unique<Tins::IPv6>(w.bytes.data(), w.bytes.size());
        } else {
            pdu = std::make_unique<Tins::IP>(w.bytes.data(), w.bytes.size());
        }
        // The stamp travels with the packet, since the follower dates its streams by it and not by
        // the clock of the test run.
        Tins::Packet timed(*pdu, Tins::Timestamp(std::chrono::microseconds(w.us)));
        follower.process_packet(timed);
    }
    AsFollowed result;
    // Filtered only after the last packet, as a stream can get its first data at any time. The
    // numbers stay as they were given.
    for (const ConversationSummary& c : all) {
        if (c.turns > 0) result.listed.push_back(c);
    }
    result.turns = std::move(turns);
    return result;
}

// Puts the compared fields into one line, so a mismatch shows as readable text and a single
// comparison covers them all.
std::string Described(const ConversationSummary& c) {
    return std::to_string(c.number) + " " + c.clientAddress + ":" + std::to_string(c.clientPort) +
           " > " + c.serverAddress + ":" + std::to_string(c.serverPort) + " " +
           std::to_string(c.clientBytes) + "/" + std::to_string(c.serverBytes) + " bytes " +
           std::to_string(c.turns) + " turns from " + std::to_string(c.startUs) +
           (c.partial ? " partial" : "");
}

// One line for each turn: side, bytes, and first and last stamp. Equal strings mean the same turns
// with the same borders and times.
std::string Described(const std::vector<RecordedTurn>& turns) {
    std::string text;
    for (const RecordedTurn& t : turns) {
        text += (t.side == RecordedSide::Client ? "C " : "S ") + Text(t.bytes) + " " +
                std::to_string(t.firstUs) + "-" + std::to_string(t.lastUs) + "\n";
    }
    return text;
}

// Connections between a few pairs of ends (IPv4 and IPv6, the client's end the lower or the
// higher, one address at both ends), whose packets are now and then lost, repeated,
// overlapped, late, reset, or begin a connection where one is open.
std::vector<Wire> RandomTraffic(unsigned seed) {
    // The seed fixes the whole sequence, so a failing capture can be made again from its number.
    std::mt19937 random(seed);
    const auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    struct Pair {
        TcpEndpoint client, server;
        // The next sequence number of each side. Each new connection sets both afresh, so old
        // packets still under way no longer fit.
        std::uint32_t clientNext = 0, serverNext = 0;
    };
    // The second and third pair differ only in the client's port, one above 6379 and one below it,
    // and share the server's end. That catches a reader that takes the lower end for the client or
    // tells connections apart by one end alone.
    std::vector<Pair> pairs = {
        {End("10.0.0.5", 40000), End("10.0.0.1", 80)},
        {End("127.0.0.1", 50001), End("127.0.0.1", 6379)},
        {End("127.0.0.1", 1000), End("127.0.0.1", 6379)},
        {End("::1", 40001), End("::2", 443)},
    };
    std::vector<Wire> wires;
    // Packets held back. They come out in the order they went in, and those still here after the
    // last step are lost.
    std::vector<Wire> late;
    std::int64_t us = 1700000000000000;
    std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (int step = 0; step < 400; ++step) {
        // Moves on by at least 1, but packets added within a step are stamped up to 2 later, so
        // stamps in the file can run slightly backwards.
        us += std::uniform_int_distribution<int>(1, 2000)(random);
        // Each pair begins with a connection.
        const std::size_t which =
            step < 4 ? static_cast<std::size_t>(step)
                     : std::uniform_int_distribution<std::size_t>(0, pairs.size() - 1)(random);
        Pair& p = pairs[which];
        const bool fromClient = chance(55);
        const TcpEndpoint& from = fromClient ? p.client : p.server;
        const TcpEndpoint& to = fromClient ? p.server : p.client;
        // A reference, so that moving it on below updates the pair itself for whichever side is
        // sending.
        std::uint32_t& next = fromClient ? p.clientNext : p.serverNext;
        const std::uint32_t ack = fromClient ? p.serverNext : p.clientNext;
        // Out of a hundred, 10 open a connection, 2 are a FIN, 2 a reset, 6 an empty ACK and 80
        // carry data. The first four steps are fixed at 0, which opens a connection.
        const int what = step < 4 ? 0 : std::uniform_int_distribution<int>(0, 99)(random);
        Wire w;
        if (what < 10) {
            // A new connection: SYN (now and then with ECN's flags), then SYN-ACK and ACK.
            p.clientNext = static_cast<std::uint32_t>(random());
            p.serverNext = static_cast<std::uint32_t>(random());
            const std::uint8_t syn = chance(15) ? kTcpSyn | 0x40 | 0x80 : kTcpSyn;
            // The increment counts the number the SYN uses, so the first data byte follows
            // directly after it.
            wires.push_back(Segment(p.client, p.server, syn, p.clientNext++, 0, "", us));
            if (chance(85)) {
                // Left out now and then, as is the ACK below, so connections also occur whose
                // opening is incomplete.
                wires.push_back(Segment(p.server, p.client, kTcpSyn | kTcpAck, p.serverNext++,
                                        p.clientNext, "", us + 1));
            }
            if (chance(85)) {
                wires.push_back(
                    Segment(p.client, p.server, kTcpAck, p.clientNext, p.serverNext, "", us + 2));
            }
            // The opening packets are already in the list and skip the part below that delays or
            // drops a packet.
            continue;
        } else if (what < 12) {
            w = Segment(from, to, kTcpFin | kTcpAck, next++, ack, "", us);
        } else if (what < 14) {
            w = Segment(from, to, kTcpRst, next, 0, "", us);
        } else if (what < 20) {
            w = Segment(from, to, kTcpAck, next, ack, "", us);
        } else {
            const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 12)(random);
            std::string data;
            for (std::size_t i = 0; i < length; ++i) {
                // The letters depend on the step, so bytes that overlap or come again in another
                // step mostly differ from the first ones, and it shows which copy was kept.
                data += letters[(step + i) % letters.size()];
            }
            std::uint32_t seq = next;
            if (chance(10)) {
                // Nine bytes go back by 4, so four are old and five new. A single byte goes back
                // by 0 and does not overlap.
                seq -= static_cast<std::uint32_t>(length / 2);  // overlaps what went before
            } else if (chance(5)) {
                seq += 3;  // a hole before it
            }
            w = Segment(from, to, kTcpAck | kTcpPsh, seq, ack, data, us);
            // Counted from the number actually used, so the stream goes on behind a hole. The
            // three bytes skipped stay missing unless a later overlap reaches back to them.
            next = seq + static_cast<std::uint32_t>(length);
            // The copy goes out at once, while the packet itself can still be held back or dropped
            // below.
            if (chance(8)) wires.push_back(w);  // sent twice
        }
        if (chance(10)) {
            late.push_back(w);  // arrives later, out of order
        } else if (!chance(3)) {
            // The sender's number has already moved on, so a dropped data packet leaves a hole in
            // the stream.
            wires.push_back(w);
        }
        if (!late.empty() && chance(20)) {
            Wire l = late.front();
            late.erase(late.begin());
            // Stamped anew, since a capture records when a packet arrived. It may be the very
            // packet held back a moment ago.
            l.us = us + 1;
            wires.push_back(l);
        }
    }
    return wires;
}

// A connection whose client data waits behind a hole until the follower gives it up; the
// client's next data begins a conversation caught midway.
std::vector<Wire> TooMuchOutOfOrder() {
    const TcpEndpoint client = End("192.168.1.20", 51000), server = End("192.168.1.1", 7000);
    std::vector<Wire> wires;
    std::int64_t us = 1700000000000000;
    wires.push_back(Segment(client, server, kTcpSyn, 100, 0, "", us++));
    wires.push_back(Segment(server, client, kTcpSyn | kTcpAck, 900, 101, "", us++));
    wires.push_back(Segment(client, server, kTcpAck, 101, 901, "", us++));
    // Takes the numbers 101 to 105, so 106 is the next one awaited.
    wires.push_back(Segment(client, server, kTcpAck | kTcpPsh, 101, 901, "HELLO", us++));
    for (std::uint32_t i = 0; i < 600; ++i) {
        // The first has number 107 and the last 706. As 106 is not sent, each of them has to be
        // held until the follower reaches its limit.
        wires.push_back(Segment(client, server, kTcpAck | kTcpPsh, 107 + i, 901, "x", us++));
    }
    // The numbers 707 to 799 are not sent either, so there is a second jump before these five
    // bytes. The server's answer acknowledges 805, which is 800 and 5.
    wires.push_back(Segment(client, server, kTcpAck | kTcpPsh, 800, 901, "AGAIN", us++));
    wires.push_back(Segment(server, client, kTcpAck | kTcpPsh, 901, 805, "OK", us++));
    return wires;
}

// However the packets come, the conversations are numbered, counted and read as libtins'
// stream follower, given every packet, reads them.
TEST(RecordedConversation, ConversationsAreReadAsLibtinsFollowsThem) {
    TempDir dir;
    // The fixed case takes place 0, so a random capture's place in the list, shown in the trace,
    // is also its seed.
    std::vector<std::vector<Wire>> captures = {TooMuchOutOfOrder()};
    for (unsigned seed = 1; seed <= 40; ++seed) captures.push_back(RandomTraffic(seed));
    for (std::size_t i = 0; i < captures.size(); ++i) {
        SCOPED_TRACE("capture " + std::to_string(i));
        const std::string path = dir.File("traffic.pcap");
        WriteRawCapture(path, captures[i]);
        const AsFollowed expected = FollowWithLibtins(captures[i]);
        const CaptureConversations list = ListConversations(path);
        ASSERT_TRUE(list.Ok()) << list.error;
        // Packets that are late, repeated or overlapping are still readable, so none may be
        // counted as skipped.
        EXPECT_EQ(list.skipped.count, 0u);
        std::string listed, followed;
        for (const ConversationSummary& c : list.conversations) listed += Described(c) + "\n";
        for (const ConversationSummary& c : expected.listed) followed += Described(c) + "\n";
        // The listings are compared as a whole, so a conversation too many, one missing or a
        // different order fails too.
        EXPECT_EQ(listed, followed);
        if (i == 0) {
            // Checks the made-up traffic itself: if the follower no longer gave the first
            // conversation up, this capture would stop testing that case.
            EXPECT_EQ(expected.listed.size(), 2u);  // the one given up and the next
        }
        for (const ConversationSummary& c : expected.listed) {
            // Goes by the follower's numbers, so the reader must also count the conversations that
            // are not listed.
            const RecordedConversation read = ReadConversation(path, c.number);
            ASSERT_TRUE(read.Ok()) << read.error;
            EXPECT_EQ(Described(read.summary), Described(c));
            EXPECT_EQ(Described(read.turns), Described(expected.turns.at(c.number))) << c.number;
        }
    }
}

// A client's PING answered +PONG, opened and closed in order, from `us` on.
std::vector<Wire> PingExchange(const TcpEndpoint& client, const TcpEndpoint& server,
                               std::int64_t us) {
    // "PING\r\n" moves the client from 1001 to 1007 and "+PONG\r\n" the server from 5001 to 5008,
    // and each FIN takes one number more. Other tests pick packets by place: 3 is the PING, 4 the
    // answer.
    return {
        Segment(client, server, kTcpSyn, 1000, 0, "", us),
        Segment(server, client, kTcpSyn | kTcpAck, 5000, 1001, "", us + 1),
        Segment(client, server, kTcpAck, 1001, 5001, "", us + 2),
        Segment(client, server, kTcpAck | kTcpPsh, 1001, 5001, "PING\r\n", us + 3),
        Segment(server, client, kTcpAck | kTcpPsh, 5001, 1007, "+PONG\r\n", us + 4),
        Segment(client, server, kTcpFin | kTcpAck, 1007, 5008, "", us + 5),
        Segment(server, client, kTcpFin | kTcpAck, 5008, 1008, "", us + 6),
    };
}

// The resident memory a child process gained running `work` (its exit status is what `work`
// returns), in MiB: its peak less what it had from its parent. -1 when it did not end in a
// minute.
struct ChildRun {
    // The exit status, or 128 and the signal's number when a signal ended the child: 139 for
    // signal 11. It stays -1 when there is none to report.
    int status = -1;
    long grownMiB = -1;
};
// A process's peak memory does not go down again, so each measured piece of work runs in a child
// of its own and the parent waits for it.
ChildRun RunInChild(const std::function<int()>& work) {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    // The second field of statm is the resident size in pages. It is turned into KiB, the unit
    // Linux uses for ru_maxrss.
    const long before = resident * sysconf(_SC_PAGESIZE) / 1024;
    const pid_t child = fork();
    // _exit leaves without running destructors or exit handlers, so the child does not remove the
    // parent's temporary directory or write its buffered output a second time.
    if (child == 0) _exit(work());
    ChildRun run;
    if (child < 0) return run;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        int status = 0;
        rusage usage{};
        // Does not block, so that the time limit can be checked, and gives the usage of this child
        // alone, where the figures for all children would mix in earlier ones.
        const pid_t ended = wait4(child, &status, WNOHANG, &usage);
        if (ended == child) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            run.grownMiB = (usage.ru_maxrss - before) / 1024;
            return run;
        }
        // A child that takes too long is killed and then waited for, so none is left behind. The
        // result keeps its -1 values, which the callers' checks turn into a failure.
        if (ended < 0 || std::chrono::steady_clock::now() > end) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A capture of 400 000 SYNs never answered, each from its own end, then one conversation:
// listing it and reading that conversation keep a few dozen bytes for each SYN, not a
// stream of libtins' each (that took 362 MB).
TEST(RecordedConversation, AManyConversationCaptureIsReadInBoundedMemory) {
    constexpr int kSyns = 400000;
#ifdef KAVREL_TEST_ASAN
    constexpr long kMostMiB = 600;  // freed memory is held aside, every block padded
#else
    constexpr long kMostMiB = 100;
#endif
    TempDir dir;
    const std::string path = dir.File("syns.pcap");
    // Written by a child too, so that what the writing took does not serve the reading.
    const ChildRun written = RunInChild([&] {
        std::vector<Wire> wires(kSyns);
        const TcpEndpoint server = End("192.168.0.1", 80);
        for (int i = 0; i < kSyns; ++i) {
            // The three bytes set below hold the low 24 bits of `i`, so no two clients share an
            // address: the last, 399999, is 10.6.26.127. The ports repeat after 20000 and stay
            // below 60000.
            TcpEndpoint client = End("10.0.0.0", 40000 + i % 20000);
            client.address[1] = static_cast<unsigned char>(i >> 16);
            client.address[2] = static_cast<unsigned char>(i >> 8);
            client.address[3] = static_cast<unsigned char>(i);
            wires[static_cast<std::size_t>(i)] =
                Segment(client, server, kTcpSyn, static_cast<std::uint32_t>(i) * 7919u, 0, "",
                        1700000000000000 + i);
        }
        // Comes one second after the first SYN and so behind all of them, which are 1 microsecond
        // apart. A reader must go through the whole file to find it.
        for (Wire& w :
             PingExchange(End("127.0.0.1", 50001), End("127.0.0.2", 6379), 1700000001000000)) {
            wires.push_back(std::move(w));
        }
        WriteRawCapture(path, wires);
        return 0;
    });
    // Without the file the two measurements below would mean nothing.
    ASSERT_EQ(written.status, 0);
    const ChildRun listed = RunInChild([&] {
        const CaptureConversations list = ListConversations(path);
        // The exit status is all that comes back from the child, so the whole check is made there.
        // Each unanswered SYN takes a number without being listed, which makes the one
        // conversation number 400001.
        return list.Ok() && list.conversations.size() == 1 &&
                       list.conversations[0].number == kSyns + 1 && list.conversations[0].turns == 2
                   ? 0
                   : 1;
    });
    EXPECT_EQ(listed.status, 0);
    // Excludes the -1 of a child that did not end, which would otherwise pass as being under the
    // limit.
    EXPECT_GE(listed.grownMiB, 0);
    EXPECT_LT(listed.grownMiB, kMostMiB);
    // A child of its own again, so the peak of the listing is not counted in the peak of the
    // reading.
    const ChildRun read = RunInChild([&] {
        const RecordedConversation ping = ReadConversation(path, kSyns + 1);
        return ping.Ok() && ping.turns.size() == 2 && Text(ping.turns[1].bytes) == "+PONG\r\n" ? 0
                                                                                               : 1;
    });
    EXPECT_EQ(read.status, 0);
    EXPECT_GE(read.grownMiB, 0);
    EXPECT_LT(read.grownMiB, kMostMiB);
}

// A packet that cannot be read is left out and counted in one line, unless it may be part
// of the conversation read: then that conversation is refused, and the listing still shows
// what could be read.
TEST(RecordedConversation, AnUnreadablePacketIsLeftOutUnlessItMayBeTheConversations) {
    const std::int64_t start = 1700000000000000;
    // Begins 10 microseconds after `start`. The foreign packets carry earlier stamps even when
    // they are put in the middle, so their place in the file and not their time decides where they
    // belong.
    const std::vector<Wire> exchange =
        PingExchange(End("127.0.0.1", 50001), End("127.0.0.2", 6379), start + 10);
    // A UDP packet whose IPv4 header is 4 words long.
    Wire udp;
    udp.us = start;
    // 0x44 is version 4 with a header of 4 words, 16 bytes, while IPv4 needs at least 5 words. The
    // addresses are the exchange's own, and only protocol 17 shows that this is not its TCP.
    udp.bytes = {0x44, 0, 0, 32, 0,    0,    0x40, 0,    64, 17, 0, 0, 127, 0,   0,   1,
                 127,  0, 0, 2,  0x13, 0x88, 0x13, 0x89, 0,  12, 0, 0, 'a', 'b', 'c', 'd'};
    const Wire other = Segment(End("10.1.1.1", 33000), End("10.1.1.2", 80), kTcpAck | kTcpPsh, 1, 1,
                               "GET / HTTP/1.0\r\n", start + 4);
    // Another connection between the same two hosts.
    const Wire sameHosts = Segment(End("127.0.0.1", 50002), End("127.0.0.2", 6379),
                                   kTcpAck | kTcpPsh, 1, 1, "INFO\r\n", start + 4);
    using Damage = std::function<Wire(Wire)>;
    const Damage asIs = [](Wire w) { return w; };
    const Damage headerOf4 = [](Wire w) {
        // Still IPv4, but with a header length below the least allowed. The addresses and ports
        // stay in their usual places.
        w.bytes[0] = 0x44;
        return w;
    };
    const Damage cut = [](Wire w) {
        // The IP header's 20 bytes and the first 10 of TCP: the ports and the sequence number are
        // there, the rest of the TCP header is not. The record still gives the full length.
        w.kept = 30;
        return w;
    };
    const Damage tcpHeaderTooLong = [](Wire w) {
        // Byte 12 of the TCP header has its length in the high four bits: 15 words are 60 bytes,
        // more than the packet has left.
        w.bytes[20 + 12] = 0xF0;  // 60 bytes in a shorter packet
        return w;
    };
    // Two different reasons: the first is for a packet whose contents make no sense, the second
    // for one not recorded in full.
    const char* const unreadable = "読めません (";
    const char* const cutShort = "全体が記録されていません（";
    struct Case {
        const char* name;
        std::optional<Wire> foreign;  // put in before the exchange's packet `at`; none:
        Damage damage;                // the exchange's packet `at` damaged in its place
        std::size_t at;
        const char* why;  // in the line, or in the refusal
        bool refused;     // reading the exchange
    };
    // Refusal depends on whose packet it may be. UDP between the same hosts, another port, or the
    // exchange's own ends before its SYN leave the conversation readable. Once the exchange is
    // open, a damaged packet with its ends could hold part of its data, so it is refused.
    const Case cases[] = {
        {"UDP with a header of 4 words, first", udp, asIs, 0, unreadable, false},
        {"UDP with a header of 4 words, amid", udp, asIs, 4, unreadable, false},
        {"another pair's with a header of 4 words", other, headerOf4, 4, unreadable, false},
        {"another pair's with its TCP header too long", other, tcpHeaderTooLong, 4, unreadable,
         false},
        {"another pair's cut short", other, cut, 4, cutShort, false},
        {"the same hosts' other connection's cut short", sameHosts, cut, 4, cutShort, false},
        {"its ends', before the exchange begins", exchange[3], headerOf4, 0, unreadable, false},
        {"the exchange's with a header of 4 words", std::nullopt, headerOf4, 3, unreadable, true},
        {"the exchange's with its TCP header too long", std::nullopt, tcpHeaderTooLong, 4,
         unreadable, true},
        {"the exchange's cut short", std::nullopt, cut, 4, cutShort, true},
    };
    TempDir dir;
    // With Ethernet the IP header starts 14 bytes further on, so this also checks that the damage
    // is found and judged at the right offset.
    for (const bool ethernet : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ethernet ? ", on Ethernet" : ""));
            std::vector<Wire> wires = exchange;
            if (c.foreign) {
                // Put in before packet `at`, so the exchange stays complete. A damaged packet of
                // the exchange takes the place of the good one instead, and its bytes are really
                // missing.
                wires.insert(wires.begin() + static_cast<std::ptrdiff_t>(c.at),
                             c.damage(*c.foreign));
            } else {
                wires[c.at] = c.damage(wires[c.at]);
            }
            const std::string path = dir.File("one-bad.pcap");
            WriteRawCapture(path, wires, ethernet);
            // Packets are counted from 1 in messages, so place 4 must be reported as packet 5.
            const std::string place = std::to_string(c.at + 1) + "番目のパケット: " + c.why;

            const CaptureConversations list = ListConversations(path);
            ASSERT_TRUE(list.Ok()) << list.error;
            EXPECT_EQ(list.skipped.count, 1u);
            EXPECT_TRUE(list.skipped.line.starts_with(path + ": 読めないパケット1個を飛ばしました"))
                << list.skipped.line;
            EXPECT_NE(list.skipped.line.find(place), std::string::npos) << list.skipped.line;
            // The unreadable packet must not start a conversation of its own, and the exchange
            // stays listed even where its own packet is the damaged one.
            ASSERT_EQ(list.conversations.size(), 1u);
            const RecordedConversation read = ReadConversation(path, list.conversations[0].number);
            if (c.refused) {
                EXPECT_FALSE(read.Ok());
                // Names the file and the packet just as the listing's line does, so both point to
                // the same place.
                EXPECT_TRUE(read.error.starts_with(path + ": " + place)) << read.error;
                continue;
            }
            // Checked only where nothing of the exchange was damaged. In the refused cases the
            // bytes of one side may be missing from the counts.
            EXPECT_EQ(list.conversations[0].clientBytes, 6u);
            EXPECT_EQ(list.conversations[0].serverBytes, 7u);
            ASSERT_TRUE(read.Ok()) << read.error;
            ASSERT_EQ(read.turns.size(), 2u);
            EXPECT_EQ(Text(read.turns[0].bytes), "PING\r\n");
            EXPECT_EQ(Text(read.turns[1].bytes), "+PONG\r\n");
            // Listing and reading go through the whole file alike, so they must report the same
            // skipped packet in the same words.
            EXPECT_EQ(read.skipped.line, list.skipped.line);
        }
    }
}

// ログ表示 reads the same capture whole, the unreadable packet counted and left out.
TEST(RecordedConversation, LogViewShowsTheCaptureAroundAnUnreadablePacket) {
    TempDir dir;
    std::vector<Wire> wires = PingExchange(End("127.0.0.1", 50001), End("127.0.0.2", 6379), 10);
    // A copy of the PING with a header length that is too small. The good one stays, so the copy
    // must add neither a data segment nor a line.
    Wire bad = wires[3];
    bad.bytes[0] = 0x44;
    wires.insert(wires.begin() + 2, bad);
    const std::string path = dir.File("one-bad.pcap");
    WriteRawCapture(path, wires);
    const PastLog log = ReadPastLog(path);
    ASSERT_TRUE(log.fault.Ok());
    // The seven packets of the exchange and the bad one, which counts as a packet too. Only the
    // PING and its answer carry data, hence two segments and two lines.
    EXPECT_EQ(log.counts.packets, 8u);
    EXPECT_EQ(log.counts.unreadable, 1u);
    EXPECT_EQ(log.counts.dataSegments, 2u);
    EXPECT_EQ(log.lines.Count(), 2);
}

// The UDP counterpart of Segment. `mark` is written into the packet and tells the relay's own
// datagrams from others: the test below uses UdpCaptureMark for the relay's and 0 for a foreign
// one.
Wire Datagram(const TcpEndpoint& from, const TcpEndpoint& to, std::uint16_t mark,
              const std::string& data, std::int64_t us) {
    Wire w;
    w.us = us;
    BuildUdpPacket(w.bytes, from, to, mark, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    return w;
}

// ログ表示 shows each UDP datagram that carries data as one line: the relay's own (its mark)
// as its peer's 受 or 送, any other by its ends, in either IP version and link framing.
TEST(RecordedConversation, LogViewShowsEachDatagramAsALine) {
    struct Case {
        const char* peer;
        const char* relay;
        bool ethernet;
    };
    for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", false}, Case{"::1", "::1", false},
                          Case{"192.0.2.7", "192.0.2.1", true}}) {
        SCOPED_TRACE(c.peer);
        TempDir dir;
        const TcpEndpoint peer = End(c.peer, 40001);
        const TcpEndpoint relay = End(c.relay, 5000);
        // Has the peer's address but another port, so the log must not take its datagram for the
        // peer's.
        const TcpEndpoint other = End(c.peer, 40002);
        // The mark is made from the peer's port, the relay's port and the direction, true for what
        // the relay received. The peer's port comes first in both directions, although the sender
        // changes.
        std::vector<Wire> wires = {
            Datagram(peer, relay, UdpCaptureMark(40001, 5000, true), "ping", 1),
            Datagram(relay, peer, UdpCaptureMark(40001, 5000, false), "pong", 2),
            Datagram(relay, peer, UdpCaptureMark(40001, 5000, false), "", 3),
            Datagram(other, relay, 0, "foreign", 4),
        };
        const std::string path = dir.File("udp.pcap");
        WriteRawCapture(path, wires, c.ethernet);
        const PastLog log = ReadPastLog(path);
        ASSERT_TRUE(log.fault.Ok());
        EXPECT_EQ(log.counts.packets, 4u);
        // The empty datagram is among the four packets but has no data. It bears the relay's mark
        // and is still not counted as relayed, which leaves two.
        EXPECT_EQ(log.counts.dataSegments, 3u);
        EXPECT_EQ(log.counts.relayed, 2u);
        std::vector<std::string> lines(log.lines.begin(), log.lines.end());
        std::string received = FormatLogLine(LogEntry::Received, 1, c.peer, 40001);
        std::string sent = FormatLogLine(LogEntry::Sent, 1, c.peer, 40001);
        // The log view is expected to show a question mark at this place of the prefix, so the
        // same character is put into the lines made for comparison.
        received[5] = sent[5] = '?';
        // Three lines for four datagrams, in file order, as the empty one gives none. The foreign
        // one is shown with both ends instead of a direction.
        EXPECT_EQ(lines, (std::vector<std::string>{
                             received + "ping",
                             sent + "pong",
                             "UDP " + std::string(c.peer) + ":40002 > " + c.relay + ":5000 foreign",
                         }));
    }
}

}  // namespace
}  // namespace kavrel
