// kavrel-log as a user runs it: the built program over day files the test writes, its
// filters, formats and exit statuses, and files not whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "CaptureBytes.h"
#include "KavreldProcess.h"
#include "TempFolder.h"
#include "TsharkFollow.h"
#include "res/Version.h"

namespace kavrel {
using test::KavreldProcess;
using test::TempFolder;
namespace {

// Any earlier content is replaced, and the destructor closes the file on return, so a program
// started afterwards finds all the bytes. Binary mode leaves the CR LF ends and the code page 932
// bytes as given. The stream makes no folders: a path such as "days/..." needs its mkdir first.
void Write(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

// Code page 932 as the relay writes it.
const char kJanuary[] =
    "2024/01/31 09:00:00.000 \x90\xda\x91\xb1 1=127.0.0.1      (50000)\r\n"
    "2024/01/31 09:00:00.100 ->\x8e\xf3 1=127.0.0.1      (50000)GET /index<CR><LF>\r\n"
    "2024/01/31 09:00:00.200 \x91\x97-> 2=10.0.0.2       (4001 )<47><45><54><0d>\r\n"
    "2024/01/31 10:00:00.000 ->\x8e\xf3 2=10.0.0.2       (4001 )\x82\xa0OK,\"x\"\r\n"
    "2024/01/31 11:00:00.000 *ER* 2=10.0.0.3       (4001 )GET refused\r\n"
    "2024/01/31 11:30:00.000 \x90\xd8\x92\x66 1=127.0.0.1      (50000)\r\n";
// Messages and their 解析 lines; the last 解析 line is another peer's than the line above.
const char kDecoded[] =
    "2024/01/31 09:00:00.000 ->\x8e\xf3 1=127.0.0.1      (50000)<STX>RD<ETX>\r\n"
    "2024/01/31 09:00:00.000 \x89\xf0\x90\xcd 1=127.0.0.1      (50000)cmd=RD len=4\r\n"
    "2024/01/31 09:00:00.001 \x91\x97-> 2=10.0.0.2       (4001 )<STX>RD<ETX>\r\n"
    "2024/01/31 09:00:00.100 ->\x8e\xf3 2=10.0.0.2       (4001 )OK\r\n"
    "2024/01/31 09:00:00.100 \x89\xf0\x90\xcd 1=127.0.0.1      (50001)x=1\r\n";
const char kFebruary[] =
    "2024/02/01 08:00:00.000 ->\x8e\xf3 1=127.0.0.1      (50000)GET /next<CR><LF>\r\n";

// The same lines as a terminal shows them.
const std::string kLine2 =
    "2024/01/31 09:00:00.100 ->受 1=127.0.0.1      (50000)GET /index<CR><LF>\n";
// The relay wrote these bytes as hex tokens, and they are printed as they stand, yet `--text GET`
// must find the line: 47 45 54 is "GET" in ASCII. The filter therefore has to look at the bytes
// the tokens stand for.
const std::string kLine3 =
    "2024/01/31 09:00:00.200 送-> 2=10.0.0.2       (4001 )<47><45><54><0d>\n";
// The payload is 8 bytes, 82 a0 4f 4b 2c 22 78 22, where 82 a0 is あ in code page 932. Its comma
// and quotes make it the sample for quoting: CSV doubles the quotes inside a quoted field, JSON
// puts a backslash before them.
const std::string kLine4 = "2024/01/31 10:00:00.000 ->受 2=10.0.0.2       (4001 )あOK,\"x\"\n";
const std::string kLine5 = "2024/01/31 11:00:00.000 *ER* 2=10.0.0.3       (4001 )GET refused\n";
// Comes after the January lines wherever a folder is given, as day files are read in date order.
const std::string kFebruaryLine =
    "2024/02/01 08:00:00.000 ->受 1=127.0.0.1      (50000)GET /next<CR><LF>\n";

// Runs the built program once per row of a table, over one folder of files that the rows only
// read. Exit status, standard output and standard error are checked together, so a row also fails
// on a message it did not expect. A file added here must not be named like a day file unless the
// rows that give "." are to count it.
TEST(KavrelLogTest, PrintsCountsAndConvertsTheLinesEveryFilterTakes) {
    TempFolder folder;
    Write(folder.File("20240131_Duvane.log"), kJanuary);
    Write(folder.File("20240201_Duvane.log"), kFebruary);
    // A row that gives "." expects nothing on standard error, so this file must be passed over by
    // its name. The same goes for cut.log, bad.log and decoded.log: counting GET over the folder
    // gives 4, three lines from January and one from February, although cut.log holds three more.
    Write(folder.File("notes.txt"), "not a day file\n");
    // A copy whose last line is cut, and one whose third line is not code page 932.
    Write(folder.File("cut.log"), std::string(kJanuary) + "2024/01/31 12:00:00.000 ->");
    std::string bad = kJanuary;
    bad.replace(bad.find("GET refused"), 1, "\xff");
    Write(folder.File("bad.log"), bad);
    Write(folder.File("decoded.log"), kDecoded);
    const std::string january = "20240131_Duvane.log";
    // Another program's capture: a request, its answer, an acknowledgement, a datagram.
    test::CapturedPacket ack{1, 2, 50000, 6379, ""};
    // 0x10 is TCP's ACK flag alone. Without data the packet gives no line, so the whole capture
    // counts 3 lines for 4 packets, but it does count as a packet in the conversations.
    ack.flags = 0x10;
    test::CapturedPacket datagram{3, 2, 5353, 53, "query"};
    datagram.udp = true;
    // Sizes and order matter to the expected numbers. With 40 bytes of IP and TCP headers, the
    // first and third packets make 48 + 40 = 88 bytes A>B, 8 of them data. In the pcap file the
    // third starts at 24 (file header) + 16 + 48 + 16 + 45 = 149, so a new length in the first two
    // moves the byte told for cut.pcap.
    const std::vector<test::CapturedPacket> packets = {
        {1, 2, 50000, 6379, "GET /a\r\n"}, {2, 1, 6379, 50000, "+OK\r\n"}, ack, datagram};
    Write(folder.File("capture.pcap"), test::PcapFile(packets));
    Write(folder.File("capture.pcapng"), test::PcapngFile(packets));
    // Cut inside its third packet, which begins at byte 149.
    Write(folder.File("cut.pcap"), test::PcapFile(packets).substr(0, 160));
    // Days picked by a date range: the day before, not whole, is not read at all.
    ::mkdir(folder.File("days").c_str(), 0755);
    // Reading this file would bring a fault and status 2, while the row over "days" expects status
    // 0 and no message.
    Write(folder.File("days/20240130_Duvane.log"), "not a day file\n");
    Write(folder.File("days/20240131_Duvane.log"), kJanuary);
    // Its line is from 08:00, and `--to 2024/02/01` means the start of that day, so the row
    // expects January's 6 lines and not 7.
    Write(folder.File("days/20240201_Duvane.log"), kFebruary);
    // Also the whole expected output when a day file is given to `--conversations`: the heading is
    // printed even though the file is then refused.
    const std::string conversations =
        "Protocol\tA\tB\tPackets A>B\tBytes A>B\tData A>B\tPackets B>A\tBytes B>A\tData B>A\n";
    struct Case {
        const char* name;
        // File names are relative, so the program has to run inside the test's folder. The
        // messages expected on standard error repeat the names as given here.
        std::vector<std::string> arguments;
        // 0 when something was taken, 1 when nothing was, 2 on a fault. A fault wins over lines
        // found: cut.log and the missing file among others both print their results and still end
        // with 2.
        int status;
        std::string output;
        std::string errors;  // the start of standard error; empty: nothing
        // Last and with a default, so a row names it only to get Japanese messages. The lines
        // themselves do not depend on it: rows run under "C" expect 受 and あ in UTF-8 too.
        const char* language = "C";
    } cases[] = {
        {"text", {"--text", "GET", january}, 0, kLine2 + kLine3 + kLine5, ""},
        {"a folder's day files in date order",
         {"--peer", "127.0.0.1:50000", "--kind", "受", "."},
         0,
         kLine2 + kFebruaryLine,
         ""},
        {"count over a folder", {"--count", "--text", "GET", "."}, 0, "4\n", ""},
        {"count of nothing", {"-c", "--text", "absent", january}, 1, "0\n", ""},
        {"nothing", {"--text", "absent", january}, 1, "", ""},
        {"hex as csv",
         {"--hex", "47 45 54 0d", "--format", "csv", january},
         0,
         "Timestamp,Direction,Channel,Source,Destination,Length,Hex,Text,Decoded\r\n"
         "2024/01/31 09:00:00.200,送,2,,10.0.0.2:4001,4,47 45 54 0d,<47><45><54><0d>,\r\n",
         ""},
        {"csv quoted",
         {"--text", "OK", "--format=csv", january},
         0,
         "Timestamp,Direction,Channel,Source,Destination,Length,Hex,Text,Decoded\r\n"
         "2024/01/31 10:00:00.000,受,2,10.0.0.2:4001,,8,82 a0 4f 4b 2c 22 78 "
         "22,\"あOK,\"\"x\"\"\",\r\n",
         ""},
        {"json lines",
         {"--channel", "2", "--kind", "error,recv", "--format", "jsonl", january},
         0,
         "{\"timestamp\":\"2024/01/31 10:00:00.000\",\"direction\":\"受\",\"channel\":2,"
         "\"source\":\"10.0.0.2:4001\",\"destination\":\"\",\"length\":8,"
         "\"hex\":\"82 a0 4f 4b 2c 22 78 22\",\"text\":\"あOK,\\\"x\\\"\",\"decoded\":\"\"}\n"
         "{\"timestamp\":\"2024/01/31 11:00:00.000\",\"direction\":\"*ER*\",\"channel\":2,"
         "\"source\":\"10.0.0.3:4001\",\"destination\":\"\",\"length\":0,\"hex\":\"\","
         "\"text\":\"*ER* 2=10.0.0.3       (4001 )GET refused\",\"decoded\":\"\"}\n",
         ""},
        {"received rows carry their 解析 lines' summaries",
         {"--kind", "recv", "--format", "csv", "decoded.log"},
         0,
         "Timestamp,Direction,Channel,Source,Destination,Length,Hex,Text,Decoded\r\n"
         "2024/01/31 09:00:00.000,受,1,127.0.0.1:50000,,4,02 52 44 03,<STX>RD<ETX>,cmd=RD len=4\r\n"
         "2024/01/31 09:00:00.100,受,2,10.0.0.2:4001,,2,4f 4b,OK,\r\n",
         ""},
        {"a 解析 line the text filter passes over",
         {"--text", "<STX>", "--format", "csv", "decoded.log"},
         0,
         "Timestamp,Direction,Channel,Source,Destination,Length,Hex,Text,Decoded\r\n"
         "2024/01/31 09:00:00.000,受,1,127.0.0.1:50000,,4,02 52 44 03,<STX>RD<ETX>,cmd=RD len=4\r\n"
         "2024/01/31 09:00:00.001,送,2,,10.0.0.2:4001,4,02 52 44 03,<STX>RD<ETX>,\r\n",
         ""},
        {"every line with its decoded field",
         {"--channel", "1", "--format", "jsonl", "decoded.log"},
         0,
         "{\"timestamp\":\"2024/01/31 09:00:00.000\",\"direction\":\"受\",\"channel\":1,"
         "\"source\":\"127.0.0.1:50000\",\"destination\":\"\",\"length\":4,"
         "\"hex\":\"02 52 44 03\",\"text\":\"<STX>RD<ETX>\",\"decoded\":\"cmd=RD len=4\"}\n"
         "{\"timestamp\":\"2024/01/31 09:00:00.000\",\"direction\":\"解析\",\"channel\":1,"
         "\"source\":\"127.0.0.1:50000\",\"destination\":\"\",\"length\":0,\"hex\":\"\","
         "\"text\":\"解析 1=127.0.0.1      (50000)cmd=RD len=4\",\"decoded\":\"cmd=RD len=4\"}\n"
         "{\"timestamp\":\"2024/01/31 09:00:00.100\",\"direction\":\"解析\",\"channel\":1,"
         "\"source\":\"127.0.0.1:50001\",\"destination\":\"\",\"length\":0,\"hex\":\"\","
         "\"text\":\"解析 1=127.0.0.1      (50001)x=1\",\"decoded\":\"x=1\"}\n",
         ""},
        {"the 解析 lines alone",
         {"--kind", "解析", "decoded.log"},
         0,
         "2024/01/31 09:00:00.000 解析 1=127.0.0.1      (50000)cmd=RD len=4\n"
         "2024/01/31 09:00:00.100 解析 1=127.0.0.1      (50001)x=1\n",
         ""},
        {"count of decoded", {"--count", "--kind", "decoded", "decoded.log"}, 0, "2\n", ""},
        {"a decoded field: the received line by its 解析 line, and that line",
         {"--field", "cmd=RD", "decoded.log"},
         0,
         "2024/01/31 09:00:00.000 ->受 1=127.0.0.1      (50000)<STX>RD<ETX>\n"
         "2024/01/31 09:00:00.000 解析 1=127.0.0.1      (50000)cmd=RD len=4\n",
         ""},
        {"a decoded field's received rows",
         {"--field", "len=4", "--kind", "recv", "--format", "csv", "decoded.log"},
         0,
         "Timestamp,Direction,Channel,Source,Destination,Length,Hex,Text,Decoded\r\n"
         "2024/01/31 09:00:00.000,受,1,127.0.0.1:50000,,4,02 52 44 03,<STX>RD<ETX>,cmd=RD "
         "len=4\r\n",
         ""},
        {"count of a field that is there",
         {"--count", "--field", "cmd", "decoded.log"},
         0,
         "2\n",
         ""},
        {"a field of another peer's 解析 line, with the peer",
         {"--field", "x", "--peer", "127.0.0.1:50001", "decoded.log"},
         0,
         "2024/01/31 09:00:00.100 解析 1=127.0.0.1      (50001)x=1\n",
         ""},
        {"a field with another value", {"-c", "--field", "cmd=WR", "decoded.log"}, 1, "0\n", ""},
        {"wrong field",
         {"--field", "=3", january},
         2,
         "",
         "kavrel-log: --field: \"=3\" is not KEY or KEY=VALUE"},
        {"wrong field in japanese",
         {"--field", "fc=", january},
         2,
         "",
         "kavrel-log: --field: \"fc=\" は 項目 か 項目=値 ではありません",
         "ja_JP.UTF-8"},
        {"peer address alone", {"--peer", "10.0.0.2", january}, 0, kLine3 + kLine4, ""},
        {"a date and a time of day",
         {"--from", "2024/01/31 09:00:00.150", "--to", "11:00", january},
         0,
         kLine3 + kLine4,
         ""},
        {"a date alone", {"--from", "2024-02-01", "."}, 0, kFebruaryLine, ""},
        {"all at once",
         {"--text", "GET", "--kind", "send", "--channel", "2", "--peer", "10.0.0.2:4001", "."},
         0,
         kLine3,
         ""},
        {"a cut file's whole lines",
         {"--text", "GET", "cut.log"},
         2,
         kLine2 + kLine3 + kLine5,
         "kavrel-log: cut.log:7: the last line has no CR LF"},
        {"read as far as whole",
         {"--kind", "error", "bad.log"},
         2,
         "",
         "kavrel-log: bad.log:5: the line has bytes"},
        {"a file missing among others",
         {"--count", "missing.log", january},
         2,
         "6\n",
         "kavrel-log: missing.log: cannot open: No such file or directory"},
        {"unknown option", {"--frob", january}, 2, "", "kavrel-log: unknown option --frob"},
        {"wrong channel",
         {"--channel", "3", january},
         2,
         "",
         "kavrel-log: --channel: cannot use \"3\""},
        {"wrong hex", {"--hex", "4g", january}, 2, "", "kavrel-log: --hex: cannot use \"4g\""},
        {"wrong kind",
         {"--kind", "recv,x", january},
         2,
         "",
         "kavrel-log: --kind: cannot use \"recv,x\""},
        {"wrong time", {"--from", "25:00", january}, 2, "", "kavrel-log: --from: cannot use"},
        {"no value", {january, "--text"}, 2, "", "kavrel-log: option --text needs a value"},
        {"no file", {"--count"}, 2, "", "kavrel-log: give a day log file"},
        {"japanese", {"--frob"}, 2, "", "kavrel-log: 不明なオプション --frob です", "ja_JP.UTF-8"},
        {"japanese fault",
         {"cut.log", "--count"},
         2,
         "6\n",
         "kavrel-log: cut.log:7: 最後の行が",
         "ja_JP.UTF-8"},
        {"version", {"--version"}, 0, "kavrel-log " KAVREL_VERSION "\n", ""},
        {"a capture's lines", {"--count", "--text", "+OK", "capture.pcap"}, 0, "1\n", ""},
        {"a pcapng capture", {"--count", "capture.pcapng"}, 0, "3\n", ""},
        {"either end of a capture's line",
         {"-c", "--peer", "127.0.0.2:6379", "capture.pcap"},
         0,
         "2\n",
         ""},
        {"a capture cut inside a packet",
         {"-c", "cut.pcap"},
         2,
         "2\n",
         "kavrel-log: cut.pcap: packet 3 (byte 149): the capture is cut or damaged"},
        {"conversations",
         {"--conversations", "capture.pcap"},
         0,
         conversations + "TCP\t127.0.0.1:50000\t127.0.0.2:6379\t2\t88\t8\t1\t45\t5\n" +
             "UDP\t127.0.0.2:53\t127.0.0.3:5353\t0\t0\t0\t1\t33\t5\n",
         ""},
        {"conversations with a filter",
         {"--conversations", "--text", "x", "capture.pcap"},
         2,
         "",
         "kavrel-log: --conversations takes no filter"},
        {"raw: one connection's one way",
         {"--format", "raw", "--peer", "127.0.0.1:50000", "--kind", "recv", "."},
         0,
         "GET /index\r\nGET /next\r\n",
         ""},
        {"raw: what went to a capture's end",
         {"--format=raw", "--peer", "127.0.0.2:6379", "--kind", "send", "capture.pcap"},
         0,
         "GET /a\r\n",
         ""},
        {"raw without a way",
         {"--format", "raw", "--peer", "127.0.0.1:50000", january},
         2,
         "",
         "kavrel-log: --format raw needs --peer ADDR:PORT and --kind recv or --kind send"},
        {"raw without a port",
         {"--format", "raw", "--peer", "127.0.0.1", "--kind", "recv", january},
         2,
         "",
         "kavrel-log: --format raw needs"},
        {"a date range picks the day files",
         {"--count", "--from", "2024/01/31", "--to", "2024/02/01", "days"},
         0,
         "6\n",
         ""},
        {"follow and count",
         {"--follow", "--count", january},
         2,
         "",
         "kavrel-log: --follow cannot"},
        {"pcap of a capture",
         {"--format", "pcap", "capture.pcap"},
         2,
         "",
         "kavrel-log: capture.pcap: --format pcap converts day files"},
        {"conversations of a day file",
         {"--conversations", january},
         2,
         conversations,
         "kavrel-log: 20240131_Duvane.log: not a capture file"},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, as the checks below are on the same lines for
        // all rows.
        SCOPED_TRACE(c.name);
        KavreldProcess program(folder, KAVREL_LOG_PATH);
        program.SetLanguage(c.language);
        // A program that cannot be started ends the whole test here; a wrong result further down
        // lets the remaining rows run.
        ASSERT_TRUE(program.Start(c.arguments));
        // Waiting comes first, so that the output compared next is complete.
        EXPECT_EQ(program.WaitForExit(10000), c.status);
        EXPECT_EQ(program.Output(), c.output);
        const std::string errors = program.Errors();
        // A separate branch is needed because any text starts with an empty string: `starts_with`
        // alone would let an unexpected message pass.
        if (c.errors.empty()) {
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_TRUE(errors.starts_with(c.errors)) << errors;
            // One fault gives one line, with no usage text or second message after it. The prefix
            // check above would not notice those.
            EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        }
    }
    // Outside the table, since there the output is compared whole and here only its first line is
    // fixed.
    KavreldProcess help(folder, KAVREL_LOG_PATH);
    ASSERT_TRUE(help.Start({"--help"}));
    EXPECT_EQ(help.WaitForExit(10000), 0);
    EXPECT_TRUE(help.Output().starts_with("Usage: kavrel-log [OPTION...] FILE|FOLDER...\n"));
}

TEST(KavrelLogTest, APcapOfADayFileHoldsEachConnectionsBytesAsItsOwnStream) {
    TempFolder folder;
    Write(folder.File("20240131_Duvane.log"), kJanuary);
    const std::string capture = folder.File("out.pcap");
    // The program writes the capture straight into this file as its standard output, so no text
    // handling in the test touches the binary data. The test's own descriptor is closed right
    // after the start.
    const int out = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    KavreldProcess program(folder, KAVREL_LOG_PATH);
    ASSERT_TRUE(program.Start({"--format", "pcap", "20240131_Duvane.log"}, out));
    ::close(out);
    // The file may be read only after this, as a capture still being written could end inside a
    // packet.
    EXPECT_EQ(program.WaitForExit(10000), 0);
    EXPECT_EQ(program.Errors(), "");
    // Read back by kavrel-log itself: the relay's capture, its lines of each peer.
    KavreldProcess back(folder, KAVREL_LOG_PATH);
    ASSERT_TRUE(back.Start({"--count", "--kind", "recv,send", "out.pcap"}));
    EXPECT_EQ(back.WaitForExit(10000), 0);
    // The three lines that carry data: GET /index, the hex tokens and あOK. Connects, disconnects
    // and the error line are not among them.
    EXPECT_EQ(back.Output(), "3\n");
    // Placed after the read-back, so that a machine without tshark still checks that much before
    // the test is marked as skipped.
    if (!test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    // The channel 1 peer connected to the relay (it sent first); the relay connected to
    // channel 2's.
    const auto streams = test::Follow(capture, 2);
    // The notation is turned back into bytes: `<CR><LF>` in the day file is 0d 0a in the stream.
    // The other side is empty, as the relay sent this peer nothing.
    EXPECT_EQ(streams[0].first, "GET /index\r\n");
    EXPECT_EQ(streams[0].second, "");
    // Which end tshark names first is its own choice.
    const std::set<std::string> upstream = {streams[1].first, streams[1].second};
    // A set makes the comparison independent of the order of the two ends. The bytes are those of
    // the wire, 82 a0 and not あ in UTF-8. The literal works because O is no hex digit; a letter
    // from A to F there would be read as part of `\xa0`.
    EXPECT_EQ(upstream, (std::set<std::string>{"GET\r", "\x82\xa0OK,\"x\""}));
}

// Each change to the folder is made only after the lines before it have been seen, so the follower
// is known to have caught up and the order of the output is fixed. The second half starts from an
// empty folder.
TEST(KavrelLogTest, FollowsADayFileAsItGrowsAndOnToTheNextDays) {
    TempFolder folder;
    ::mkdir(folder.File("live").c_str(), 0755);
    // "Today" is just the one day file in the folder; its date need not be the clock's.
    const std::string today = folder.File("live/20240131_Duvane.log");
    Write(today, kJanuary);
    KavreldProcess program(folder, KAVREL_LOG_PATH);
    ASSERT_TRUE(program.Start({"--follow", "--text", "GET", "live"}));
    ASSERT_TRUE(program.WaitForLines(3)) << program.Output();
    // A line written in two parts shows once it is whole.
    std::ofstream(today, std::ios::binary | std::ios::app)
        << "2024/01/31 23:59:59.000 ->\x8e\xf3 1=127.0.0.1      (50000)GET /late";
    // There is no event to wait for when nothing should happen, so the follower gets a fixed time
    // in which it could wrongly print the half line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(program.Lines().size(), 3u);
    // Append mode keeps what the follower has already read, and the temporary stream is flushed
    // and closed at the end of the statement. `<CR>` is the log's notation and part of the text;
    // the real CR LF after it is what completes the line.
    std::ofstream(today, std::ios::binary | std::ios::app) << "<CR>\r\n";
    ASSERT_TRUE(program.WaitForLines(4)) << program.Output();
    Write(folder.File("live/20240201_Duvane.log"), kFebruary);
    ASSERT_TRUE(program.WaitForLines(5)) << program.Output();
    const std::vector<std::string> lines = program.Lines();
    // The helper's lines begin at the milliseconds: the first 20 characters, "2024/01/31
    // 23:59:59.", are left off.
    EXPECT_EQ(lines[3], "000 ->受 1=127.0.0.1      (50000)GET /late<CR>");
    EXPECT_EQ(lines[4], "000 ->受 1=127.0.0.1      (50000)GET /next<CR><LF>");
    // The line that was unfinished for a while is no fault here, unlike the cut last line of
    // cut.log when it is read without `--follow`.
    EXPECT_EQ(program.Errors(), "");
    program.Signal(SIGTERM);
    // Following has no end of its own, so a signal ends it: 128 + 15 = 143, the status a shell
    // gives for SIGTERM.
    EXPECT_EQ(program.WaitForExit(10000), 128 + SIGTERM);

    // A folder without a day file yet: today's, once the relay makes it.
    ::mkdir(folder.File("fresh").c_str(), 0755);
    KavreldProcess fresh(folder, KAVREL_LOG_PATH);
    ASSERT_TRUE(fresh.Start({"--follow", "fresh"}));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    char name[64];
    // The local date goes into the name, while the line inside stays dated 2024/02/01: the file is
    // picked by its name. The result takes 25 characters and the end mark, well within the buffer.
    std::strftime(name, sizeof name, "fresh/%Y%m%d_Duvane.log", &local);
    // Lets the program find the folder empty first. Were the file there from the start, this would
    // be the same case as the one above.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Write(folder.File(name), kFebruary);
    ASSERT_TRUE(fresh.WaitForLines(1)) << fresh.Errors();
    fresh.Signal(SIGTERM);
    EXPECT_EQ(fresh.WaitForExit(10000), 128 + SIGTERM);
}

}  // namespace
}  // namespace kavrel
