// The indexed capture reader: pcap and pcapng read packet by packet, every line found again
// by its number, conversations counted each way, and files read as far as they are whole.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "CaptureBytes.h"
#include "TempFolder.h"
#include "log/IndexedCapture.h"

namespace kavrel {
using test::CapturedPacket;
using test::TempFolder;
namespace {

// Opening without the append flag empties a file already at `path`, so one name can serve case
// after case. The stream closes when the function ends, which flushes the bytes before a reader
// opens the path.
void Write(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

// 300 packets of one TCP connection, requests and answers with an acknowledgement without
// data after each answer, and one UDP datagram: 201 lines.
std::vector<CapturedPacket> Conversation() {
    // Round i puts its request at 3i ms, its answer at 3i + 1 and its acknowledgement at 3i + 2,
    // so the last round ends at 299 ms. The counts and packet numbers in the tests below rest on
    // this layout: 301 packets, of which the 100 acknowledgements give no line.
    std::vector<CapturedPacket> packets;
    for (int i = 0; i < 100; ++i) {
        CapturedPacket request{1, 2, 50000, 6379, "GET key" + std::to_string(i) + "\r\n"};
        request.nanosecond = static_cast<std::uint32_t>(i) * 3000000;
        CapturedPacket answer{2, 1, 6379, 50000, "+OK\r\n"};
        answer.nanosecond = request.nanosecond + 1000000;
        CapturedPacket ack{1, 2, 50000, 6379, ""};
        ack.flags = 0x10;
        ack.nanosecond = request.nanosecond + 2000000;
        packets.insert(packets.end(), {request, answer, ack});
    }
    CapturedPacket datagram{3, 2, 5353, 53, "query"};
    datagram.udp = true;
    datagram.nanosecond = 900000000;
    packets.push_back(datagram);
    return packets;
}

std::vector<std::string> LinesOf(IndexedCapture& capture, const DayFileFilter& filter = {}) {
    std::vector<std::string> lines;
    capture.Filter(filter, [&](std::uint64_t number, const LogLine& line) {
        // Numbers run from 1 without a gap when nothing is left out; a filter skips numbers, so
        // the check would fail there. A negative `from` means that no start was set.
        if (filter.lines.Empty() && filter.address.empty() && filter.from < 0) {
            EXPECT_EQ(number, lines.size() + 1);
        }
        lines.push_back(line.Text());
        return true;
    });
    return lines;
}

TEST(IndexedCaptureTest, ReadsCapturesAsFarAsTheyAreWholeAndFindsEveryLineAgain) {
    TempFolder folder;
    const std::vector<CapturedPacket> packets = Conversation();
    const std::string pcap = test::PcapFile(packets);
    const std::string pcapng = test::PcapngFile(packets);
    // Where the 151st packet of each file, the 101st line, begins: the files of the first
    // 150 packets end there.
    const std::vector<CapturedPacket> first(packets.begin(), packets.begin() + 150);
    // Packet 150 is the acknowledgement that ends round 50, so a cut file keeps 50 requests and 50
    // answers: 100 lines.
    const std::size_t pcapCut = test::PcapFile(first).size();
    const std::size_t pcapngCut = test::PcapngFile(first).size();
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t lines;
        FileReadFault::Reason reason;
        // Counted in packets, not lines: 151 although 100 lines come before it. 0 where there is
        // no fault.
        std::uint64_t where;
    } cases[] = {
        {"pcap", pcap, 201, FileReadFault::Reason::None, 0},
        {"pcapng", pcapng, 201, FileReadFault::Reason::None, 0},
        {"pcap cut inside a packet", pcap.substr(0, pcapCut + 30), 100,
         FileReadFault::Reason::CutCapture, 151},
        {"pcap cut inside a record header", pcap.substr(0, pcapCut + 7), 100,
         FileReadFault::Reason::CutCapture, 151},
        {"pcapng cut inside a block", pcapng.substr(0, pcapngCut + 40), 100,
         FileReadFault::Reason::CutCapture, 151},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File("capture");
        Write(path, c.bytes);
        IndexedCapture capture;
        ASSERT_TRUE(capture.Open(path).Ok());
        // No indexing call follows `Open`, so the pass made by this filter is what finds the
        // lines; the fault and the line count are read after it.
        const std::vector<std::string> lines = LinesOf(capture);
        const FileReadFault fault = capture.Fault();
        EXPECT_EQ(fault.reason, c.reason) << fault.detail;
        EXPECT_EQ(fault.where, c.where);
        if (c.reason == FileReadFault::Reason::CutCapture) {
            // The offset is where the broken packet begins, not where the bytes run out: the cut
            // at `pcapCut + 7` still gives `pcapCut`.
            EXPECT_EQ(fault.offset,
                      std::string_view(c.name).starts_with("pcapng") ? pcapngCut : pcapCut);
            EXPECT_NE(fault.detail, "");
        }
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(capture.Lines(), c.lines);
        EXPECT_EQ(lines[0], "TCP 127.0.0.1:50000 > 127.0.0.2:6379 GET key0<CR><LF>");
        EXPECT_EQ(lines[1], "TCP 127.0.0.2:6379 > 127.0.0.1:50000 +OK<CR><LF>");
        // Every line again by its number, out of order.
        for (std::uint64_t n = c.lines; n >= 1; n -= 7) {
            LogLine line{""};
            ASSERT_TRUE(capture.Line(n, line)) << n;
            EXPECT_EQ(line.Text(), lines[n - 1]) << n;
            // `n` is unsigned: from 201 the steps of 7 end at 5, and 5 - 7 would wrap to a huge
            // number that still passes `n >= 1`. Leaving here comes before that subtraction.
            if (n <= 7) break;
        }
        LogLine none{""};
        EXPECT_FALSE(capture.Line(c.lines + 1, none));
        const std::vector<CaptureConversation> conversations = capture.Conversations();
        ASSERT_FALSE(conversations.empty());
        // The lower address is end a. Index 0 of the counters is traffic from a to b, index 1 from
        // b to a.
        const CaptureConversation& tcp = conversations[0];
        EXPECT_FALSE(tcp.udp);
        EXPECT_EQ(tcp.a + ":" + std::to_string(tcp.aPort), "127.0.0.1:50000");
        EXPECT_EQ(tcp.b + ":" + std::to_string(tcp.bPort), "127.0.0.2:6379");
        if (c.reason == FileReadFault::Reason::None) {
            ASSERT_EQ(conversations.size(), 2u);
            // Requests and acknowledgements both go from a to b, 100 of each. A cut file holds
            // half of the rounds, so the totals are checked for whole files only.
            EXPECT_EQ(tcp.packets[0], 200u);
            EXPECT_EQ(tcp.packets[1], 100u);
            EXPECT_EQ(tcp.data[1], 500u);
            // `data` counts the payload, 5 bytes an answer; `bytes` adds 40 for the IPv4 and TCP
            // headers, hence 45.
            EXPECT_EQ(tcp.bytes[1], 100u * 45);
            EXPECT_TRUE(conversations[1].udp);
            EXPECT_EQ(conversations[1].data[1], 5u);  // to the lower end
            EXPECT_EQ(lines.back(), "UDP 127.0.0.3:5353 > 127.0.0.2:53 query");
        }
    }
}

TEST(IndexedCaptureTest, FiltersTakeEitherEndOfAnotherCapturesLine) {
    TempFolder folder;
    const std::string path = folder.File("capture.pcap");
    Write(path, test::PcapFile(Conversation()));
    IndexedCapture capture;
    ASSERT_TRUE(capture.Open(path).Ok());
    auto count = [&](auto set) {
        DayFileFilter filter;
        set(filter);
        return LinesOf(capture, filter).size();
    };
    EXPECT_EQ(count([](DayFileFilter& f) { f.address = "127.0.0.1"; }), 200u);
    EXPECT_EQ(count([](DayFileFilter& f) { f.address = "127.0.0.3"; }), 1u);
    EXPECT_EQ(count([](DayFileFilter& f) { f.lines.connection = "127.0.0.2:6379"; }), 200u);
    EXPECT_EQ(count([](DayFileFilter& f) { f.lines.connection = "127.0.0.2:53"; }), 1u);
    // `key1` and `key10` to `key19`: a match anywhere in the text is enough.
    EXPECT_EQ(count([](DayFileFilter& f) { f.lines.text = "key1"; }), 11u);
    EXPECT_EQ(count([](DayFileFilter& f) { f.lines.bytes = "+OK"; }), 100u);
    EXPECT_EQ(count([](DayFileFilter& f) { f.lines.kinds = kKindReceived; }), 0u);
    // The first 30 ms: ten requests and their answers.
    EXPECT_EQ(count([](DayFileFilter& f) {
                  f.from = 1706691600LL * 1000000000;
                  // The end is exclusive: round 10 has its request at exactly 30 ms and is left
                  // out, while rounds 0 to 9 give two lines each.
                  f.to = f.from + 30000000;
              }),
              20u);
}

TEST(IndexedCaptureTest, ACaptureGrowingWhileReadIsReadAsItWasWhenOpened) {
    TempFolder folder;
    const std::string path = folder.File("capture.pcap");
    std::vector<CapturedPacket> packets = Conversation();
    Write(path, test::PcapFile(packets));
    IndexedCapture capture;
    ASSERT_TRUE(capture.Open(path).Ok());
    packets.push_back(packets[0]);
    Write(path, test::PcapFile(packets));
    EXPECT_EQ(capture.Index().reason, FileReadFault::Reason::Grew);
    EXPECT_EQ(capture.Lines(), 201u);
    // The first packet not read, as 301 were there at opening.
    EXPECT_EQ(capture.Fault().where, 302u);
}

}  // namespace
}  // namespace kavrel
