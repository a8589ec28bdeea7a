// kavreld as a user runs it: the built program in a folder of its own, between loopback
// peers, ended by signals.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "KavreldProcess.h"
#include "LoopbackPeer.h"
#include "app/ServiceCommandLine.h"
#include "log/LogCatalogue.h"
#include "platform/Cp932.h"
#include "platform/SystemErrorText.h"
#include "relay/RelayFixture.h"
#include "res/Version.h"

namespace kavrel::test {
namespace {

std::string ErrorText(int error) {
    return Cp932ToUtf8(SystemErrorText(error));
}

// Reads until the peer's end of stream: the bytes, and whether it ended orderly (FIN).
struct Drained {
    std::string bytes;
    bool orderlyEnd = false;
};
Drained ReadToEnd(int fd, int ms) {
    Drained result;
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            result.orderlyEnd = true;
            break;
        }
        if (n < 0) break;  // a reset
        result.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return result;
}

TEST(ServiceCommandLineTest, OptionsAndSuffixWords) {
    struct Case {
        std::vector<const char*> argv;
        ServiceCommandLine::Action action;
        std::vector<std::string> suffixWords;
    };
    using A = ServiceCommandLine::Action;
    const Case cases[] = {
        {{"kavreld"}, A::Run, {}},
        {{"kavreld", "lab", "2"}, A::Run, {"lab", "2"}},
        {{"kavreld", "--help"}, A::Help, {}},
        {{"kavreld", "lab", "-h"}, A::Help, {}},
        {{"kavreld", "--version"}, A::Version, {}},
        {{"kavreld", "-x"}, A::Refuse, {}},
        {{"kavreld", "--", "-x", "--help"}, A::Run, {"-x", "--help"}},
        {{"kavreld", "-"}, A::Run, {"-"}},
    };
    for (const Case& c : cases) {
        const ServiceCommandLine line =
            ParseServiceCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(line.action, c.action) << c.argv.back();
        if (c.action != A::Run) continue;
        ASSERT_FALSE(line.instanceArgv.empty());
        EXPECT_EQ(line.instanceArgv.back(), nullptr);
        std::vector<std::string> words(line.instanceArgv.begin() + 1, line.instanceArgv.end() - 1);
        EXPECT_EQ(words, c.suffixWords) << c.argv.back();
    }
}

class KavreldTest : public testing::Test {
  protected:
    void Settings(const std::string& text) {
        ASSERT_TRUE(WriteFileBytes(folder.File("Kavreltest.ini"), Utf8ToCp932(text)));
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
    }
    int Connect(int port) {
        int fd = ConnectTo(port);
        fds.push_back(fd);
        return fd;
    }
    TempFolder folder;
    KavreldProcess kavreld{folder};
    std::vector<int> fds;
};

TEST_F(KavreldTest, AnswersHelpVersionAndAWrongOptionWithoutADisplay) {
    struct Case {
        const char* argument;
        int status;
        const char* output;  // expected at the start of standard output
        const char* errors;  // expected at the start of standard error
    };
    const Case cases[] = {
        {"--version", 0, "kavreld " KAVREL_VERSION "\n", ""},
        {"--help", 0, "Usage: kavreld [--] [suffix...]\n", ""},
        {"--frobnicate", 2, "", "kavreld: unknown option '--frobnicate'\n"},
    };
    for (const Case& c : cases) {
        KavreldProcess process(folder);
        ASSERT_TRUE(process.Start({c.argument}));
        EXPECT_EQ(process.WaitForExit(5000), c.status) << c.argument;
        EXPECT_TRUE(process.Output().starts_with(c.output)) << process.Output();
        EXPECT_TRUE(process.Errors().starts_with(c.errors)) << process.Errors();
    }
}

// The window's lines, in the window's order; the same day file; SIGTERM delivers what has
// arrived and ends every connection with a FIN.
TEST_F(KavreldTest, RelaysWithTheWindowsLinesAndEndsInOrderOnSigterm) {
    const int port1 = UnusedPort();
    const int port2 = UnusedPort();
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) + "\n[TCPIP2]\nPORT=" +
             std::to_string(port2) + "\n[START]\nCONECT=0\n[DATA]\nLISTSAVE=1\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    const int source = Connect(port1);
    ASSERT_TRUE(kavreld.WaitForLines(3));
    const int sink = Connect(port2);
    ASSERT_TRUE(kavreld.WaitForLines(4));
    const std::string sourcePort = LocalPortText(source);
    const std::string sinkPort = LocalPortText(sink);
    ASSERT_TRUE(SendAll(source, "AB\r\n"));
    ASSERT_TRUE(kavreld.WaitForLines(6));
    EXPECT_EQ(ReadFor(sink, 2000, 4), "AB\r\n");

    // A burst, and the end right after it.
    const std::string burst(1 << 20, 'b');
    ASSERT_TRUE(SendAll(source, burst));
    kavreld.Signal(SIGTERM);
    const Drained atSink = ReadToEnd(sink, 3000);
    const Drained atSource = ReadToEnd(source, 3000);
    EXPECT_EQ(kavreld.WaitForExit(3000), 0) << kavreld.Errors();
    EXPECT_TRUE(atSink.bytes == burst) << atSink.bytes.size();
    EXPECT_TRUE(atSink.orderlyEnd);
    EXPECT_TRUE(atSource.orderlyEnd);

    std::vector<std::string> lines = kavreld.Lines();
    ASSERT_GE(lines.size(), 10u);
    const std::vector<std::string> head(lines.begin(), lines.begin() + 6);
    EXPECT_EQ(head, (std::vector<std::string>{
                        Line("接続", 1, "SERVER", std::to_string(port1)),
                        Line("接続", 2, "SERVER", std::to_string(port2)),
                        Line("接続", 1, "127.0.0.1", sourcePort),
                        Line("接続", 2, "127.0.0.1", sinkPort),
                        Line("->受", 1, "127.0.0.1", sourcePort, "AB<CR><LF>"),
                        Line("送->", 2, "127.0.0.1", sinkPort, "AB<CR><LF>"),
                    }));
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        Line("切断", 1, "127.0.0.1", sourcePort),
                        Line("切断", 1, "SERVER", std::to_string(port1)),
                        Line("切断", 2, "127.0.0.1", sinkPort),
                        Line("切断", 2, "SERVER", std::to_string(port2)),
                    }));
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("*ER*")) << line;

    // Each output line starts with the stamp; the day file holds the same lines in code
    // page 932 with CR LF.
    const std::string output = kavreld.Output();
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::string dayFile;
    for (const auto& entry : std::filesystem::directory_iterator(folder.File("Logtest"))) {
        dayFile += ReadFileBytes(entry.path());
    }
    std::string expectedDayFile;
    std::size_t start = 0;
    for (std::size_t end = output.find('\n'); end != std::string::npos;
         start = end + 1, end = output.find('\n', start)) {
        const std::string line = output.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
        expectedDayFile += line.substr(0, 20) + Utf8ToCp932(line.substr(20)) + "\r\n";
    }
    EXPECT_EQ(dayFile, expectedDayFile);
}

TEST_F(KavreldTest, AChannelThatCannotBeOpenedEndsItWithStatusOneWithoutRetry) {
    const int port1 = UnusedPort();
    const int upstream = UnusedPort();
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) +
             "\n[TCPIP2]\nSRV_CLI=CLI\nIP=127.0.0.1\nPORT=" + std::to_string(upstream) + "\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    EXPECT_EQ(kavreld.WaitForExit(5000), 1);
    EXPECT_EQ(kavreld.Lines(),
              (std::vector<std::string>{
                  Line("接続", 1, "SERVER", std::to_string(port1)),
                  Line("*ER*", 2, "127.0.0.1", std::to_string(upstream), ErrorText(ECONNREFUSED)),
                  Line("切断", 1, "SERVER", std::to_string(port1)),
              }));
    const std::string errors = kavreld.Errors();
    EXPECT_TRUE(errors.starts_with("kavreld: channel 2 ")) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

// The upstream goes away for 3 s and comes back: relaying goes on by itself, and the
// outage costs one error line.
TEST_F(KavreldTest, WithRetryAClientChannelComesBackAfterAnOutageWithOneErrorLine) {
    const int port1 = UnusedPort();
    int upstreamPort = 0;
    int upstream = ListenOnAnyPort(&upstreamPort);
    int on = 1;
    setsockopt(upstream, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) +
             "\n[TCPIP2]\nSRV_CLI=CLI\nIP=127.0.0.1\nPORT=" + std::to_string(upstreamPort) +
             "\nRETRY=1\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    int far = AcceptWithin(upstream, 2000);
    ASSERT_GE(far, 0);

    // The listener goes first, so the relay's immediate reconnect is surely refused.
    close(upstream);
    close(far);
    ASSERT_TRUE(kavreld.WaitForLines(4));
    // Channel 1 stays open meanwhile.
    const int source = Connect(port1);
    ASSERT_TRUE(kavreld.WaitForLines(5));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds.push_back(upstream);
    setsockopt(upstream, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(upstreamPort));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(upstream, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
    ASSERT_EQ(listen(upstream, 4), 0);
    far = AcceptWithin(upstream, 3000);
    ASSERT_GE(far, 0);
    fds.push_back(far);
    ASSERT_TRUE(kavreld.WaitForLines(6));
    ASSERT_TRUE(SendAll(source, "back"));
    EXPECT_EQ(ReadFor(far, 2000, 4), "back");

    kavreld.Signal(SIGINT);
    EXPECT_EQ(kavreld.WaitForExit(3000), 0);
    const std::vector<std::string> lines = kavreld.Lines();
    const std::string port = std::to_string(upstreamPort);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 6),
              (std::vector<std::string>{
                  Line("切断", 2, "127.0.0.1", port),
                  Line("*ER*", 2, "127.0.0.1", port, ErrorText(ECONNREFUSED)),
                  Line("接続", 1, "127.0.0.1", LocalPortText(source)),
                  Line("接続", 2, "127.0.0.1", port),
              }));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("*ER*"); }),
              1);
}

// A send that waits on a receiver that never reads does not hold the end.
TEST_F(KavreldTest, SigtermEndsASendThatWaitsOnAReceiverThatDoesNotRead) {
    const int port1 = UnusedPort();
    const int port2 = UnusedPort();
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) +
             "\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    const int sink = Connect(port2);
    ASSERT_TRUE(kavreld.WaitForLines(3));
    const int source = Connect(port1);
    ASSERT_TRUE(kavreld.WaitForLines(4));
    std::thread feeder([source] { SendAll(source, std::string(64 << 20, 'x')); });
    // Blocks are relayed, then the output stops growing: a send waits.
    ASSERT_TRUE(kavreld.WaitForLines(6, 10000));
    std::size_t seen = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t now = kavreld.Output().size();
        if (now == seen) break;
        seen = now;
    }
    const auto start = std::chrono::steady_clock::now();
    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(3000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    shutdown(source, SHUT_RDWR);
    feeder.join();
    const std::vector<std::string> lines = kavreld.Lines();
    const std::string cancelled = Cp932ToUtf8(kSendCancelledText);
    SCOPED_TRACE(testing::PrintToString(lines));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        Line("*ER*", 2, "127.0.0.1", LocalPortText(sink), cancelled)),
              lines.end());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.back(), Line("切断", 2, "SERVER", std::to_string(port2)));
}

// A list longer than any buffer is read whole: its last entry decides, not a cut in the
// middle of an entry (which read "127.0.0.128/25" as "127.0.0.1" and let that peer in).
TEST_F(KavreldTest, ALongAllowListIsReadWhole) {
    const int port1 = UnusedPort();
    const int port2 = UnusedPort();
    std::string list;
    for (int i = 0; i < 2274; ++i) list += "10.0.0.1,";
    list += "    127.0.0.128/25";
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) + "\nALLOW=" + list +
             "\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    const int outside = Connect(port1);
    ASSERT_TRUE(kavreld.WaitForLines(3));
    const int inside = ConnectFromTo("127.0.0.200", "127.0.0.1", port1);
    fds.push_back(inside);
    ASSERT_GE(inside, 0);
    ASSERT_TRUE(kavreld.WaitForLines(4));
    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(3000), 0);
    const std::vector<std::string> lines = kavreld.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 4),
        (std::vector<std::string>{
            Line("接続", 1, "SERVER", std::to_string(port1)),
            Line("接続", 2, "SERVER", std::to_string(port2)),
            Line("*ER*", 1, "127.0.0.1", LocalPortText(outside), Cp932ToUtf8(kPeerRefusedText)),
            Line("接続", 1, "127.0.0.200", LocalPortText(inside)),
        }));
}

// Settings text in a record is shown as data is: the day file and the output stay one
// valid line per record, with nothing a terminal would act on.
TEST_F(KavreldTest, SettingsBytesInALineAreShownAsData) {
    const int port1 = UnusedPort();
    const int port2 = UnusedPort();
    const std::string entry = "127.0.0.1\x1b[2J\x85";
    ASSERT_TRUE(WriteFileBytes(folder.File("Kavreltest.ini"),
                               "[TCPIP1]\nPORT=" + std::to_string(port1) + "\nALLOW=10.0.0.1," +
                                   entry + "\n[TCPIP2]\nPORT=" + std::to_string(port2) +
                                   "\n[DATA]\nLISTSAVE=1\n"));
    ASSERT_TRUE(kavreld.Start({"test"}));
    EXPECT_EQ(kavreld.WaitForExit(5000), 1);
    const std::vector<std::string> lines = kavreld.Lines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], Line("*ER*", 1, "SERVER", std::to_string(port1),
                             "ALLOWの項目「127.0.0.1<ESC>[2J<85>」が読めません。"));
    std::string dayFile;
    for (const auto& file : std::filesystem::directory_iterator(folder.File("Logtest"))) {
        dayFile += ReadFileBytes(file.path());
    }
    ASSERT_TRUE(dayFile.ends_with("\r\n")) << dayFile;
    const std::string record = dayFile.substr(0, dayFile.size() - 2);
    EXPECT_EQ(Utf8ToCp932(Cp932ToUtf8(record)), record);
    for (const std::string& text : {record, kavreld.Output()}) {
        EXPECT_EQ(std::count_if(text.begin(), text.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                  text == record ? 0 : 1)
            << text;
    }
}

}  // namespace
}  // namespace kavrel::test
