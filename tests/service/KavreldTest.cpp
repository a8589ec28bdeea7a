// kavreld as a user runs it: the built program in a folder of its own, between loopback
// peers, ended by signals.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "KavreldProcess.h"
#include "LoopbackPeer.h"
#include "MetricsScrape.h"
#include "SocatTerminal.h"
#include "app/CommandLine.h"
#include "app/ServiceStartLine.h"
#include "log/CaptureFile.h"
#include "log/LogCatalogue.h"
#include "log/SystemClock.h"
#include "platform/Cp932.h"
#include "platform/SocketAddress.h"
#include "platform/SystemErrorText.h"
#include "relay/RelayFixture.h"
#include "res/Version.h"

namespace kavrel::test {
namespace {

// The system's text as kavreld logs it; like kavreld, without the LANGUAGE list, which
// the C library would prefer to the Japanese locale.
std::string ErrorText(int error) {
    unsetenv("LANGUAGE");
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

TEST(CommandLineTest, OptionsAndSuffixWords) {
    struct Case {
        std::vector<const char*> argv;
        CommandLine::Action action;
        std::vector<std::string> suffixWords;
    };
    using A = CommandLine::Action;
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
        const CommandLine line = ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(line.action, c.action) << c.argv.back();
        if (c.action != A::Run) continue;
        ASSERT_FALSE(line.instanceArgv.empty());
        EXPECT_EQ(line.instanceArgv.back(), nullptr);
        std::vector<std::string> words(line.instanceArgv.begin() + 1, line.instanceArgv.end() - 1);
        EXPECT_EQ(words, c.suffixWords) << c.argv.back();
    }
}

class KavreldTest : public testing::Test {
  public:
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

// Both programs answer --help and --version, and refuse an unknown option, without a
// display and without creating an instance, a marker or a folder.
TEST_F(KavreldTest, AnswersHelpVersionAndAWrongOptionWithoutADisplay) {
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        int status;
        const char* output;  // expected at the start of standard output
        const char* errors;  // expected at the start of standard error
    };
    const Case cases[] = {
        {KAVRELD_PATH, {"--version"}, 0, "kavreld " KAVREL_VERSION "\n", ""},
        {KAVRELD_PATH, {"--help"}, 0, "Usage: kavreld [--] [suffix...]\n", ""},
        {KAVRELD_PATH, {"--frobnicate"}, 2, "", "kavreld: unknown option '--frobnicate'\n"},
#ifdef KAVREL_PATH  // the window program, where it is built
        {KAVREL_PATH, {"--version"}, 0, "kavrel " KAVREL_VERSION "\n", ""},
        {KAVREL_PATH, {"--help"}, 0, "Usage: kavrel [--] [suffix...]\n", ""},
        {KAVREL_PATH, {"lab", "-h"}, 0, "Usage: kavrel [--] [suffix...]\n", ""},
        {KAVREL_PATH, {"--frobnicate"}, 2, "", "kavrel: unknown option '--frobnicate'\n"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.program << " " << c.arguments.back());
        KavreldProcess process(folder, c.program);
        ASSERT_TRUE(process.Start(c.arguments));
        EXPECT_EQ(process.WaitForExit(5000), c.status);
        EXPECT_TRUE(process.Output().starts_with(c.output)) << process.Output();
        EXPECT_TRUE(process.Errors().starts_with(c.errors)) << process.Errors();
        std::vector<std::string> made;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            made.push_back(entry.path().filename().string());
        }
        std::sort(made.begin(), made.end());
        EXPECT_EQ(made, (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
    }
}

// --help, a refused command line, the settings file's warnings, the start line and a
// failure speak Japanese under a Japanese locale and English otherwise, in both programs;
// the catalogue comes from beside the program. The log stays Japanese.
TEST_F(KavreldTest, HelpAndRefusalsFollowTheLocale) {
    struct Case {
        const char* language;
        const char* help;     // the start of --help
        const char* refused;  // standard error for an unknown option
        const char* warning;  // a key the program does not read
        const char* start;    // the start line (kavreld)
        const char* failure;  // the start of the line of a channel that cannot open (kavreld)
    };
    const Case cases[] = {
        {"ja_JP.UTF-8", "使い方: %s [--] [サフィックス...]\n",
         "%s: '--frob' は不明なオプションです\n'%s --help' で使い方を表示します。\n",
         "%s: <path>:2: 不明なキー PROT ([TCPIP1]) です。読みません\n",
         "%s: インスタンス test、設定 <path>。チャネル1は すべてのアドレス の ポート <port> で"
         "待ち受け。チャネル2は 127.0.0.1 の ポート 0 (使えません) に接続。ハブ中継\n",
         "%s: チャネル2 (127.0.0.1 ポート 0) を開けません: "},
        {"C", "Usage: %s [--] [suffix...]\n", "%s: unknown option '--frob'\nTry '%s --help'.\n",
         "%s: <path>:2: unknown key PROT in [TCPIP1], not read\n",
         "%s: instance test, settings <path>; channel 1 listens on every address at port <port>; "
         "channel 2 connects to 127.0.0.1 at port 0, which is refused; hub mode\n",
         "%s: channel 2 (127.0.0.1 port 0) cannot be opened: "},
        {"en_US.UTF-8", "Usage: %s [--] [suffix...]\n",
         "%s: unknown option '--frob'\nTry '%s --help'.\n",
         "%s: <path>:2: unknown key PROT in [TCPIP1], not read\n",
         "%s: instance test, settings <path>; channel 1 listens on every address at port <port>; "
         "channel 2 connects to 127.0.0.1 at port 0, which is refused; hub mode\n",
         "%s: channel 2 (127.0.0.1 port 0) cannot be opened: "},
    };
    const ReservedPort port;
    const std::string path = folder.File("Kavreltest.ini");
    std::vector<std::pair<std::string, std::string>> programs = {{KAVRELD_PATH, "kavreld"}};
#ifdef KAVREL_PATH
    programs.emplace_back(KAVREL_PATH, "kavrel");
#endif
    for (const auto& entry : programs) {
        // Named copies: a lambda may not capture a structured binding under every compiler.
        const std::string& program = entry.first;
        const std::string& name = entry.second;
        for (const Case& c : cases) {
            SCOPED_TRACE(name + " under " + c.language);
            auto fill = [&](std::string text) {
                for (const auto& [from, to] : {std::pair<std::string, std::string>{"%s", name},
                                               {"<path>", path},
                                               {"<port>", std::to_string(port)}}) {
                    for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
                        text.replace(at, from.size(), to);
                    }
                }
                return text;
            };
            KavreldProcess help(folder, program);
            help.SetLanguage(c.language);
            ASSERT_TRUE(help.Start({"--help"}));
            EXPECT_EQ(help.WaitForExit(5000), 0);
            EXPECT_TRUE(help.Output().starts_with(fill(c.help))) << help.Output();
            KavreldProcess refused(folder, program);
            refused.SetLanguage(c.language);
            ASSERT_TRUE(refused.Start({"--frob"}));
            EXPECT_EQ(refused.WaitForExit(5000), 2);
            EXPECT_EQ(refused.Errors(), fill(c.refused));

            // A key it does not read, and a client channel that cannot open.
            Settings("[TCPIP1]\nPROT=1\nPORT=" + std::to_string(port) +
                     "\n[TCPIP2]\nSRV_CLI=CLI\nIP=127.0.0.1\nPORT=0\n");
            KavreldProcess started(folder, program);
            started.SetLanguage(c.language);
            if (name == "kavreld") {
                ASSERT_TRUE(started.Start({"test"}));
                EXPECT_EQ(started.WaitForExit(5000), 1);
                EXPECT_TRUE(
                    started.Errors().starts_with(fill(c.warning) + fill(c.start) + fill(c.failure)))
                    << started.Errors();
                EXPECT_TRUE(started.Lines().back().starts_with("*ER*")) << started.Output();
                continue;
            }
            // The window tells the warnings before it opens, and stays open.
            ASSERT_TRUE(started.Start({"test"}, -1, {"QT_QPA_PLATFORM=offscreen"}));
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started.Errors().size() < fill(c.warning).size() &&
                   std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_EQ(started.Errors(), fill(c.warning));
        }
    }
}

#ifdef KAVREL_PATH
// Without a display the window says so in one line and ends with status 1, having made
// nothing: no instance folder, no settings file. After "--" a suffix may begin with a dash:
// the window takes it as its instance, not as --help.
TEST_F(KavreldTest, WithoutADisplayTheWindowSaysSoInOneLineAndCreatesNothing) {
    struct Case {
        std::vector<std::string> arguments;
        const char* display;  // none: not set
        const char* said;
    };
    const Case cases[] = {
        {{"--", "--help"}, nullptr, "(DISPLAY is not set)"},
        // A display that nobody serves.
        {{"lab"}, ":97", "(DISPLAY=:97)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        KavreldProcess process(folder, KAVREL_PATH);
        std::vector<std::string> environment;
        if (c.display != nullptr) environment.push_back(std::string("DISPLAY=") + c.display);
        ASSERT_TRUE(process.Start(c.arguments, -1, environment));
        EXPECT_EQ(process.WaitForExit(10000), 1);
        EXPECT_EQ(process.Output(), "");
        EXPECT_EQ(process.Errors(),
                  std::string("kavrel: cannot open the window: no display can be reached ") +
                      c.said + "\n");
        std::vector<std::string> made;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            made.push_back(entry.path().filename().string());
        }
        std::sort(made.begin(), made.end());
        EXPECT_EQ(made, (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
    }
}
#endif

// The window's lines, in the window's order; the same day file; SIGTERM delivers what has
// arrived and ends every connection with a FIN.
TEST_F(KavreldTest, RelaysWithTheWindowsLinesAndEndsInOrderOnSigterm) {
    const ReservedPort port1;
    const ReservedPort port2;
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

    // Each output line starts with the stamp and shows what the window's list shows; the
    // day file holds the same lines whole, in code page 932 with CR LF.
    const std::string output = kavreld.Output();
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::string dayFile;
    for (const auto& entry : std::filesystem::directory_iterator(folder.File("Logtest"))) {
        dayFile += ReadFileBytes(entry.path());
    }
    std::size_t start = 0;
    std::size_t record = 0;
    for (std::size_t end = output.find('\n'); end != std::string::npos;
         start = end + 1, end = output.find('\n', start)) {
        const std::string line = output.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
        const std::size_t recordEnd = dayFile.find("\r\n", record);
        ASSERT_NE(recordEnd, std::string::npos);
        const std::string whole = dayFile.substr(record, recordEnd - record);
        const std::string shown = line.substr(0, 20) + Utf8ToCp932(line.substr(20));
        if (whole.size() - 20 <= 256) {
            EXPECT_EQ(whole, shown);
        } else {
            EXPECT_EQ(whole.substr(0, shown.size()), shown);
            EXPECT_EQ(shown.size() - 20, 256u);
        }
        record = recordEnd + 2;
    }
    EXPECT_EQ(record, dayFile.size());
}

// Standard output a pipe whose reader has stopped: the relay goes on relaying, and once
// the pipe is read again a line gives the number of lines dropped meanwhile.
TEST_F(KavreldTest, AStandardOutputNobodyReadsNeverHoldsTheRelay) {
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(output[0], F_SETPIPE_SZ, 4096), 0);
    const ReservedPort port1;
    const ReservedPort port2;
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) +
             "\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n[START]\nCONECT=0\n");
    ASSERT_TRUE(kavreld.Start({"test"}, output[1]));
    close(output[1]);
    // Reads the output until it holds `lines` lines in all.
    std::string seen;
    auto readLines = [&output, &seen](std::size_t lines) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n')) < lines &&
               std::chrono::steady_clock::now() < end) {
            pollfd ready{output[0], POLLIN, 0};
            char buffer[4096];
            if (poll(&ready, 1, 50) <= 0) continue;
            const ssize_t n = read(output[0], buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n')) >= lines;
    };
    ASSERT_TRUE(readLines(2)) << kavreld.Errors();
    const int source = Connect(port1);
    ASSERT_TRUE(readLines(3));
    const int sink = Connect(port2);
    ASSERT_TRUE(readLines(4));
    // Each message, once through, is two lines of about a hundred bytes: far more than
    // the pipe holds.
    bool through = true;
    for (int i = 0; i < 300 && through; ++i) {
        const std::string message = "message " + std::to_string(1000 + i) + "\n";
        through = SendAll(source, message) && ReadFor(sink, 3000, message.size()) == message;
    }
    EXPECT_TRUE(through);

    ASSERT_EQ(fcntl(output[0], F_SETFL, O_NONBLOCK), 0);
    auto drain = [&output] {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(output[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    };
    const std::string before = drain();
    EXPECT_NE(before.find("message 1000"), std::string::npos) << before;
    ASSERT_TRUE(SendAll(source, "last\n"));
    EXPECT_EQ(ReadFor(sink, 3000, 5), "last\n");
    std::string after;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (after.find("last") == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after += drain();
    }
    // The lines of the last message may still have been on their way when the pipe was
    // read: then the count came with them, before "last".
    const std::string read = before + after;
    const std::regex dropped(
        R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \*ER\* 標準出力が受け取らなかった行数: (\d+)\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(read, match, dropped)) << read;
    EXPECT_GT(std::stoi(match[2].str()), 0);
    EXPECT_GT(read.find("last<LF>"), static_cast<std::size_t>(match.position(0))) << read;
    EXPECT_NE(after.find("last<LF>"), std::string::npos) << after;
    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(3000), 0);
    close(output[0]);
}

// An output that stops reading, a pipe or a real terminal (Ctrl+S, a stalled ssh session),
// never holds the relay; once it reads again, the number of lines left out comes at once,
// not with the next line logged. The terminal's description, shared with the shell, stays
// blocking.
TEST_F(KavreldTest, AnOutputThatStopsReadingNeverHoldsTheRelayAndHearsTheCountWhenItReadsAgain) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        TempFolder outputFolder;
        SocatTerminal tty(outputFolder);
        int pipeEnds[2] = {-1, -1};
        std::string piped;
        std::function<void()> stopReading, readAgain;
        std::function<bool(const std::string&)> shows;
        int output = -1;
        if (terminal) {
            ASSERT_TRUE(tty.Start()) << "is socat installed? scripts/setup installs it";
            output = tty.Fd();
            stopReading = [&tty] { tty.StopReading(); };
            readAgain = [&tty] { tty.ReadAgain(); };
            shows = [&tty](const std::string& text) { return tty.WaitFor(text, 5000); };
        } else {
            ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
            ASSERT_GT(fcntl(pipeEnds[0], F_SETPIPE_SZ, 4096), 0);
            ASSERT_EQ(fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK), 0);
            output = pipeEnds[1];
            // The test reads the pipe only in `shows`.
            stopReading = [] {};
            readAgain = [] {};
            shows = [&pipeEnds, &piped](const std::string& text) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (piped.find(text) == std::string::npos) {
                    if (std::chrono::steady_clock::now() >= end) return false;
                    pollfd ready{pipeEnds[0], POLLIN, 0};
                    char buffer[4096];
                    if (poll(&ready, 1, 50) <= 0) continue;
                    const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
                    if (n > 0) piped.append(buffer, static_cast<std::size_t>(n));
                }
                return true;
            };
        }
        const ReservedPort port1;
        const ReservedPort port2;
        Settings("[TCPIP1]\nPORT=" + std::to_string(port1) + "\nBIND=127.0.0.1\n[TCPIP2]\nPORT=" +
                 std::to_string(port2) + "\nBIND=127.0.0.1\n");
        KavreldProcess process(folder);
        ASSERT_TRUE(process.Start({"test"}, output));
        if (!terminal) close(pipeEnds[1]);
        ASSERT_TRUE(shows("接続 2=SERVER")) << process.Errors();
        const int source = Connect(port1);
        ASSERT_TRUE(shows("接続 1=127.0.0.1"));
        const int sink = Connect(port2);
        ASSERT_TRUE(shows("接続 2=127.0.0.1"));

        stopReading();
        // Far more lines than the terminal or the pipe holds.
        bool through = true;
        for (int i = 0; i < 400 && through; ++i) {
            const std::string message =
                "message " + std::to_string(1000 + i) + std::string(150, '.') + "\n";
            through = SendAll(source, message) && ReadFor(sink, 3000, message.size()) == message;
        }
        EXPECT_TRUE(through) << "the relay waited on its output";
        if (terminal) {
            EXPECT_EQ(fcntl(tty.Fd(), F_GETFL) & O_NONBLOCK, 0);
        }

        // Nothing more happens: the count comes because the output reads again.
        readAgain();
        EXPECT_TRUE(shows("*ER* 標準出力が受け取らなかった行数: ")) << tty.Shown() << piped;
        process.Signal(SIGTERM);
        EXPECT_EQ(process.WaitForExit(3000), 0);
        if (!terminal) close(pipeEnds[0]);
    }
}

TEST_F(KavreldTest, AChannelThatCannotBeOpenedEndsItWithStatusOneWithoutRetry) {
    const ReservedPort port1;
    const ReservedPort upstream;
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
    // The start line, then the reason in the words of the *ER* line.
    const std::string errors = kavreld.Errors();
    EXPECT_TRUE(errors.starts_with("kavreld: instance test, ")) << errors;
    EXPECT_NE(errors.find("\nkavreld: channel 2 "), std::string::npos) << errors;
    EXPECT_NE(errors.find(kavreld.Lines()[1]), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
}

TEST(ServiceStartLineTest, NamesTheInstanceTheSettingsAndEachChannelsPlace) {
    InstanceInfo info;
    info.suffix = "lab";
    info.settingsPath = "/srv/k/Kavrellab.ini";
    const RelaySettings defaults = ReadRelaySettings("/nonexistent/Kavrellab.ini");
    RelaySettings bridge = defaults;
    bridge.values.Allow(1) = "127.0.0.1, 192.168.10.0/24";
    bridge.values.Bind(1) = "127.0.0.1";
    bridge.values.Port(1) = "70000";
    bridge.channel[1].server = false;
    bridge.values.Address(2) = "10.1.0.5";
    bridge.values.Port(2) = "502";
    bridge.values.Retry(2) = 5;
    bridge.values.pairMode = 1;
    RelaySettings wrapping = bridge;  // 2^32 + 4000, which is no port 4000
    wrapping.values.Port(1) = "4294971296";
    // Settings' texts as a log line shows them: a terminal acts on none of their bytes.
    RelaySettings shown = bridge;
    shown.values.Bind(1) = "127.0.0.1\x1b]0;x\x07";
    shown.values.Allow(1) = "::1\r";
    shown.values.Address(2) = "\x1b[2J";
    RelaySettings tls = bridge;
    tls.values.Tls(1).tls = "1";
    tls.values.Tls(2).tls = "1";
    tls.values.Tls(2).verify = "0";
    using K = SettingsFileState::Kind;
    const struct {
        SettingsFileState file;
        const RelaySettings* settings;
        const char* line;
    } cases[] = {
        {{K::Missing, {}},
         &defaults,
         "kavreld: instance lab, defaults (no settings file /srv/k/Kavrellab.ini); channel 1 "
         "listens on every address at port 4000; channel 2 listens on every address at port "
         "4001; hub mode"},
        {{K::Unreadable, "Permission denied"},
         &defaults,
         "kavreld: instance lab, defaults (settings file /srv/k/Kavrellab.ini unreadable: "
         "Permission denied); channel 1 listens on every address at port 4000; channel 2 "
         "listens on every address at port 4001; hub mode"},
        {{K::Read, {}},
         &bridge,
         "kavreld: instance lab, settings /srv/k/Kavrellab.ini; channel 1 listens on 127.0.0.1 "
         "at port 70000, outside 0-65535 for 127.0.0.1, 192.168.10.0/24; channel 2 connects to "
         "10.1.0.5 at port 502, again every 5 s while down; pair mode"},
        {{K::Read, {}},
         &wrapping,
         "kavreld: instance lab, settings /srv/k/Kavrellab.ini; channel 1 listens on 127.0.0.1 "
         "at port 4294971296, outside 0-65535 for 127.0.0.1, 192.168.10.0/24; channel 2 connects "
         "to 10.1.0.5 at port 502, again every 5 s while down; pair mode"},
        {{K::Read, {}},
         &shown,
         "kavreld: instance lab, settings /srv/k/Kavrellab.ini; channel 1 listens on "
         "127.0.0.1<ESC>]0;x<07> at port 70000, outside 0-65535 for ::1<CR>; channel 2 connects to "
         "<ESC>[2J at port 502, again every 5 s while down; pair mode"},
        {{K::Read, {}},
         &tls,
         "kavreld: instance lab, settings /srv/k/Kavrellab.ini; channel 1 listens on 127.0.0.1 "
         "at port 70000, outside 0-65535 for 127.0.0.1, 192.168.10.0/24, ending TLS; channel 2 "
         "connects to 10.1.0.5 at port 502, starting TLS without checking the server, again "
         "every 5 s while down; pair mode"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceStartLine("kavreld", info, c.file, *c.settings), c.line);
    }

    TempFolder folder;
    EXPECT_EQ(InspectSettingsFile(folder.File("none.ini")).kind, K::Missing);
    ASSERT_TRUE(WriteFileBytes(folder.File("k.ini"), "[TCPIP1]\n"));
    EXPECT_EQ(InspectSettingsFile(folder.File("k.ini")).kind, K::Read);
}

// Whatever stops kavreld at start reaches standard error in the words of its *ER* line,
// after the start line.
TEST_F(KavreldTest, EveryReasonThatStopsItIsOnStandardErrorInTheWordsOfItsErrorLine) {
    int taken = 0;
    const int holder = ListenOnAnyPort(&taken);
    ASSERT_GE(holder, 0);
    fds.push_back(holder);
    const ReservedPort reserved1;
    const ReservedPort reserved2;
    const std::string free1 = std::to_string(reserved1);
    const std::string free2 = std::to_string(reserved2);
    const struct {
        const char* what;
        std::string channel1;  // the keys of [TCPIP1]
        std::string reason;    // UTF-8, in the *ER* line
    } cases[] = {
        {"unreadable ALLOW entry", "BIND=127.0.0.1\nPORT=" + free1 + "\nALLOW=10.0.0.0/33\n",
         "ALLOWの項目「10.0.0.0/33」が読めません。"},
        {"port in use", "BIND=127.0.0.1\nPORT=" + std::to_string(taken) + "\n",
         ErrorText(EADDRINUSE)},
        {"BIND not this machine's", "BIND=192.0.2.1\nPORT=" + free1 + "\n",
         ErrorText(EADDRNOTAVAIL)},
        // 2^32 + 4000 never wraps into port 4000.
        {"port that would wrap", "PORT=4294971296\n",
         "(4294971296)ポート番号が0～65535の範囲にありません。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings("[TCPIP1]\n" + c.channel1 + "[TCPIP2]\nBIND=127.0.0.1\nPORT=" + free2 + "\n");
        KavreldProcess process(folder);
        ASSERT_TRUE(process.Start({"test"}));
        EXPECT_EQ(process.WaitForExit(5000), 1);
        const std::vector<std::string> lines = process.Lines();
        ASSERT_EQ(lines.size(), 1u) << process.Output();
        EXPECT_TRUE(lines[0].starts_with("*ER* 1=SERVER")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(c.reason)) << lines[0];
        const std::string errors = process.Errors();
        EXPECT_TRUE(errors.starts_with("kavreld: instance test, settings " +
                                       folder.File("Kavreltest.ini") + "; channel 1 listens on "))
            << errors;
        EXPECT_TRUE(errors.ends_with(lines[0] + "\n")) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
    }
}

// The upstream goes away for more than one RETRY and comes back: relaying goes on by
// itself, and the outage costs one error line.
TEST_F(KavreldTest, WithRetryAClientChannelComesBackAfterAnOutageWithOneErrorLine) {
    const ReservedPort port1;
    // Held while nothing listens on it, so the outage refuses and no other test takes it.
    const ReservedPort upstreamPort;
    int upstream = ListenOn(upstreamPort);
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
    // The service runs on its own clock: one attempt after a RETRY of 1 s is refused unseen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    upstream = ListenOn(upstreamPort);
    ASSERT_GE(upstream, 0) << errno;
    fds.push_back(upstream);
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
// SIGTERM and SIGHUP act at once while a receiver holds a block: one cancelled line for
// it, and a sender that is still sending sees an orderly end, not a reset.
void EndsAHeldSendAtOnceWithAnOrderlyEnd(KavreldTest& test, KavreldProcess& process, int signal) {
    {
        const ReservedPort port1;
        const ReservedPort port2;
        test.Settings("[TCPIP1]\nPORT=" + std::to_string(port1) +
                      "\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n");
        ASSERT_TRUE(process.Start({"test"}));
        ASSERT_TRUE(process.WaitForLines(2)) << process.Errors();
        const int sink = test.Connect(port2);
        ASSERT_TRUE(process.WaitForLines(3)) << process.Output() << process.Errors();
        const int source = test.Connect(port1);
        ASSERT_TRUE(process.WaitForLines(4));
        // Sends until the relay's end of stream arrives, as a well-behaved peer does.
        std::atomic<bool> orderly{false};
        std::atomic<bool> reset{false};
        std::thread feeder([&] {
            const std::string chunk(65536, 'x');
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < end) {
                pollfd pfd{source, POLLIN | POLLOUT, 0};
                if (poll(&pfd, 1, 100) <= 0) continue;
                if ((pfd.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                    char byte;
                    const ssize_t n = recv(source, &byte, 1, MSG_DONTWAIT);
                    if (n == 0) orderly = true;
                    if (n < 0 && errno == ECONNRESET) reset = true;
                    if (n <= 0 && errno != EAGAIN) return;
                }
                if ((pfd.revents & POLLOUT) != 0 &&
                    send(source, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN) {
                    reset = reset || errno == ECONNRESET;
                    return;
                }
            }
        });
        // Blocks are relayed until the receiver's buffers are full.
        ASSERT_TRUE(process.WaitForLines(6, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto start = std::chrono::steady_clock::now();
        process.Signal(signal);
        EXPECT_EQ(process.WaitForExit(3000), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        feeder.join();
        EXPECT_TRUE(orderly);
        EXPECT_FALSE(reset);
        const std::vector<std::string> lines = process.Lines();
        const std::string cancelled = Cp932ToUtf8(kSendCancelledText);
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             Line("*ER*", 2, "127.0.0.1", LocalPortText(sink), cancelled)),
                  1);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.back(), Line("切断", 2, "SERVER", std::to_string(port2)));
    }
}

TEST_F(KavreldTest, SigtermEndsAHeldSendAtOnceAndEveryPeerSeesAnOrderlyEnd) {
    EndsAHeldSendAtOnceWithAnOrderlyEnd(*this, kavreld, SIGTERM);
}

TEST_F(KavreldTest, SighupEndsLikeSigterm) {
    EndsAHeldSendAtOnceWithAnOrderlyEnd(*this, kavreld, SIGHUP);
}

// [SERVICE] METRICS: the counters at /metrics while it runs, labelled with the suffix, and
// SIGUSR1 prints the connection table between the log lines without ending anything.
TEST_F(KavreldTest, ServesMetricsAndPrintsTheConnectionTableOnSigusr1) {
    const ReservedPort port1;
    const ReservedPort port2;
    const ReservedPort metricsPort;
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) +
             "\nBIND=127.0.0.1\n[TCPIP2]\nPORT=" + std::to_string(port2) +
             "\nBIND=127.0.0.1\n[SERVICE]\nMETRICS=127.0.0.1:" + std::to_string(metricsPort) +
             "\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    const std::string body = Body(Scrape(metricsPort));
    for (const char* sample : {"kavrel_connections{channel=\"1\",suffix=\"test\"} ",
                               "kavrel_received_bytes_total{channel=\"2\",suffix=\"test\"} "}) {
        EXPECT_NE(body.find(sample), std::string::npos) << sample << "\n" << body;
    }

    kavreld.Signal(SIGUSR1);
    ASSERT_TRUE(kavreld.WaitForLines(5)) << kavreld.Output();
    const std::vector<std::string> lines = kavreld.Lines();
    EXPECT_TRUE(lines[2].starts_with("status: ")) << lines[2];
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("channel 1: ")) << lines[lines.size() - 2];
    EXPECT_TRUE(lines.back().starts_with("channel 2: ")) << lines.back();
    const int peer = Connect(port1);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(kavreld.WaitForLines(lines.size() + 1)) << "still relaying";

    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(3000), 0) << kavreld.Errors();
    // Only the start line: nothing went wrong.
    const std::string errors = kavreld.Errors();
    EXPECT_TRUE(errors.starts_with("kavreld: instance test")) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

// The capture is buffered, but what was relayed is in the file within about a second while
// the connections stay open and nothing else happens, so a crash loses little of it.
TEST_F(KavreldTest, TheCaptureReachesItsFileWithinASecondWhileTheRelayIsIdle) {
    const ReservedPort port1;
    const ReservedPort port2;
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) +
             "\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n[DATA]\nPCAP=1\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    const int source = Connect(port1);
    const int sink = Connect(port2);
    ASSERT_TRUE(kavreld.WaitForLines(4));
    const std::string message = "captured while idle";
    ASSERT_TRUE(SendAll(source, message));
    ASSERT_EQ(ReadFor(sink, 3000, message.size()), message);

    auto captured = [this, &message] {
        if (!std::filesystem::is_directory(folder.File("Logtest"))) return false;
        for (const auto& entry : std::filesystem::directory_iterator(folder.File("Logtest"))) {
            if (entry.path().extension() != ".pcap") continue;
            if (ReadFileBytes(entry.path().string()).find(message) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    bool found = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (!(found = captured()) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(found) << "the block is still only in the relay's buffer";
    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(3000), 0) << kavreld.Errors();
}

TEST_F(KavreldTest, AMetricsAddressThatCannotBeServedStopsTheStartWithOneLine) {
    int taken = 0;
    const int listener = ListenOnAnyPort(&taken);
    ASSERT_GE(listener, 0);
    fds.push_back(listener);
    for (const std::string& address : {"127.0.0.1:" + std::to_string(taken), std::string("9464")}) {
        const ReservedPort port1;
        const ReservedPort port2;
        Settings("[TCPIP1]\nPORT=" + std::to_string(port1) + "\n[TCPIP2]\nPORT=" +
                 std::to_string(port2) + "\n[SERVICE]\nMETRICS=" + address + "\n");
        KavreldProcess process(folder);
        ASSERT_TRUE(process.Start({"test"}));
        EXPECT_EQ(process.WaitForExit(5000), 1) << address;
        EXPECT_EQ(process.Output(), "") << "no channel opened";
        // The start line, then the one line that says why it stopped.
        const std::string errors = process.Errors();
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
        const std::string last = errors.substr(errors.find('\n') + 1);
        EXPECT_TRUE(last.starts_with("kavreld: ")) << errors;
        EXPECT_NE(last.find(address), std::string::npos) << errors;
    }
}

// The control interface can act on the traffic: its start line says it is on, and without
// a token it cannot be on at all.
TEST_F(KavreldTest, AControlInterfaceWithoutAReadableTokenStopsTheStartWithOneLine) {
    const ReservedPort port1;
    const ReservedPort port2;
    const ReservedPort control;
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) + "\n[TCPIP2]\nPORT=" +
             std::to_string(port2) + "\n[SERVICE]\nCONTROL=127.0.0.1:" + std::to_string(control) +
             "\nCONTROLTOKEN=" + folder.File("missing-token") + "\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    EXPECT_EQ(kavreld.WaitForExit(5000), 1);
    EXPECT_EQ(kavreld.Output(), "") << "no channel opened";
    const std::string errors = kavreld.Errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
    const std::string start = errors.substr(0, errors.find('\n'));
    EXPECT_NE(start.find("CONTROL INTERFACE ON at 127.0.0.1:" + std::to_string(control)),
              std::string::npos)
        << start;
    const std::string last = errors.substr(errors.find('\n') + 1);
    EXPECT_NE(last.find(folder.File("missing-token")), std::string::npos) << last;
    EXPECT_NE(last.find("No such file"), std::string::npos) << last;
}

// With its token, the control interface sends into a live connection and answers what it
// did; without it, a stream of refused requests is told on standard error at most once a
// second.
TEST_F(KavreldTest, TheControlInterfaceSendsWithItsTokenAndTellsRefusalsAtMostOnceASecond) {
    const ReservedPort port1;
    const ReservedPort port2;
    const ReservedPort control;
    ASSERT_TRUE(WriteOwnFile(folder.File("token"), "tok\n"));
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) + "\n[TCPIP2]\nPORT=" +
             std::to_string(port2) + "\n[SERVICE]\nCONTROL=127.0.0.1:" + std::to_string(control) +
             "\nCONTROLTOKEN=" + folder.File("token") + "\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    const int peer = Connect(port2);
    ASSERT_TRUE(kavreld.WaitForLines(3));
    const auto call = [&](const std::string& token, const std::string& body) {
        const int fd = ConnectTo(control);
        std::string request =
            "POST /send HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
        if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
        request += "\r\n" + body;
        std::string answer;
        if (fd >= 0 && SendAll(fd, request)) answer = ReadFor(fd, 3000);
        if (fd >= 0) close(fd);
        return answer;
    };
    const std::string body = R"({"channel": 2, "text": "<STX>01RD<ETX>", "check": "LRC"})";
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(call(i % 2 == 0 ? "" : "tok2", body).rfind("HTTP/1.1 401", 0), 0u);
    }
    EXPECT_EQ(ReadFor(peer, 100), "");
    const std::string answer = call("tok", body);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(ReadFor(peer, 2000, 7), std::string("\x02"
                                                  "01RD\x03\x04",
                                                  7));
    ASSERT_TRUE(kavreld.WaitForLines(5));
    const std::vector<std::string> lines = kavreld.Lines();
    // The typed line for the whole channel, then the peer's Sent line.
    EXPECT_NE(lines[3].find("入力 2=全接続         (     )<STX>01RD<ETX><EOT>"), std::string::npos)
        << lines[3];
    EXPECT_NE(lines[4].find("2=127.0.0.1"), std::string::npos) << lines[4];

    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(5000), 0) << kavreld.Errors();
    const std::string errors = kavreld.Errors();
    const auto refusals = std::count(errors.begin(), errors.end(), '\n') - 1;
    EXPECT_GE(refusals, 1) << errors;
    EXPECT_LE(refusals, 3) << "twenty refusals within a second or two: " << errors;
    EXPECT_NE(errors.find("CONTROL INTERFACE ON"), std::string::npos) << errors;
}

// The control interface and the metrics each with a hundred peers that sent half a request
// and wait: an authorised request and a scrape are answered at once all the same (they
// waited 75 s and 36 s when the half-sent ones held the server's threads).
TEST_F(KavreldTest, AHundredHalfSentRequestsDelayNeitherTheControlInterfaceNorAScrape) {
    const ReservedPort port1;
    const ReservedPort port2;
    const ReservedPort control;
    const ReservedPort metrics;
    ASSERT_TRUE(WriteOwnFile(folder.File("token"), "tok\n"));
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) +
             "\nBIND=127.0.0.1\n[TCPIP2]\nPORT=" + std::to_string(port2) +
             "\nBIND=127.0.0.1\n[SERVICE]\nCONTROL=127.0.0.1:" + std::to_string(control) +
             "\nCONTROLTOKEN=" + folder.File("token") +
             "\nMETRICS=127.0.0.1:" + std::to_string(metrics) + "\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    for (int port : {static_cast<int>(control), static_cast<int>(metrics)}) {
        for (int i = 0; i < 100; ++i) {
            const int fd = ConnectTo(port);
            ASSERT_GE(fd, 0) << i;
            fds.push_back(fd);
            ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\n"));
        }
    }
    // A second is the promise; the margin is for a loaded machine.
    auto start = std::chrono::steady_clock::now();
    const int asking = ConnectTo(control);
    ASSERT_GE(asking, 0);
    fds.push_back(asking);
    ASSERT_TRUE(SendAll(
        asking, "GET /connections HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n"));
    const std::string answer = ReadToEnd(asking, 5000).bytes;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    start = std::chrono::steady_clock::now();
    const std::string body = Body(Scrape(metrics));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(body.find("kavrel_connections{channel=\"1\",suffix=\"test\"} "), std::string::npos)
        << body;

    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(5000), 0) << kavreld.Errors();
    const std::string errors = kavreld.Errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1)
        << "only the start line: " << errors;
}

// A token file other users may open is no secret: kavreld refuses it, as ssh refuses such a
// key, and does not start (as for a token file it cannot read); made the service's alone,
// it is taken.
TEST_F(KavreldTest, ATokenFileOtherUsersMayOpenStopsTheStartWithOneLine) {
    const ReservedPort port1;
    const ReservedPort port2;
    const ReservedPort control;
    const std::string token = folder.File("token");
    ASSERT_TRUE(WriteFileBytes(token, "tok\n"));
    ASSERT_EQ(chmod(token.c_str(), 0644), 0);
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) + "\n[TCPIP2]\nPORT=" +
             std::to_string(port2) + "\n[SERVICE]\nCONTROL=127.0.0.1:" + std::to_string(control) +
             "\nCONTROLTOKEN=" + token + "\n");
    {
        KavreldProcess process(folder);
        ASSERT_TRUE(process.Start({"test"}));
        EXPECT_EQ(process.WaitForExit(5000), 1);
        EXPECT_EQ(process.Output(), "") << "no channel opened";
        const std::string errors = process.Errors();
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
        const std::string last = errors.substr(errors.find('\n') + 1);
        EXPECT_EQ(last, "kavreld: the control interface's token file " + token +
                            " is open to other users (mode 0644) and is not used: make it the "
                            "service's alone (chmod 600)\n");
        EXPECT_LT(ConnectTo(control), 0) << "nothing listens";
    }
    ASSERT_EQ(chmod(token.c_str(), 0600), 0);
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(5000), 0) << kavreld.Errors();
}

// Listening on every address (only loopback traffic is sent here): a warning line after the
// start line names the address and the port the system chose, and the interface answers.
TEST_F(KavreldTest, AControlInterfaceBeyondTheLoopbackIsToldWithAWarning) {
    const ReservedPort port1;
    const ReservedPort port2;
    ASSERT_TRUE(WriteOwnFile(folder.File("token"), "tok\n"));
    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) +
             "\nBIND=127.0.0.1\n[TCPIP2]\nPORT=" + std::to_string(port2) +
             "\nBIND=127.0.0.1\n[SERVICE]\nCONTROL=0.0.0.0:0\nCONTROLTOKEN=" +
             folder.File("token") + "\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    const std::string errors = kavreld.Errors();
    const std::regex warning(
        "\nkavreld: WARNING: the control interface listens beyond the loopback, at "
        "0\\.0\\.0\\.0:([0-9]+): whoever reaches it may try tokens, and HTTP carries the token "
        "unencrypted\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(errors, m, warning)) << errors;
    const int port = std::stoi(m[1]);
    ASSERT_GT(port, 0);
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(
        SendAll(fd, "GET /connections HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n"));
    const std::string answer = ReadToEnd(fd, 5000).bytes;
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(5000), 0) << kavreld.Errors();
}

// A list longer than any buffer is read whole: its last entry decides, not a cut in the
// middle of an entry (which read "127.0.0.128/25" as "127.0.0.1" and let that peer in).
TEST_F(KavreldTest, ALongAllowListIsReadWhole) {
    const ReservedPort port1;
    const ReservedPort port2;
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

// A file saved with a byte-order mark keeps its first section (here the allowed peers);
// what the program does not read is named on standard error with its line, and the log's
// lines are as they would be without it. A key given twice that decides who may connect
// keeps its channel closed.
TEST_F(KavreldTest, TheSettingsFileIsReadWholeOrItsChannelRefused) {
    const ReservedPort port1;
    const ReservedPort port2;
    const std::string path = folder.File("Kavreltest.ini");
    ASSERT_TRUE(WriteFileBytes(
        path, "\xEF\xBB\xBF" + Utf8ToCp932("[TCPIP1]\nPORT=" + std::to_string(port1) +
                                           "\nALLOW=10.0.0.0/8\nPROT=1\n[TCPIP１]\n"
                                           "BIND=127.0.0.1\n[TCPIP2]\nPORT=" +
                                           std::to_string(port2) + "\n")));
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    const int outside = Connect(port1);
    ASSERT_TRUE(kavreld.WaitForLines(3));
    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(3000), 0);
    const std::vector<std::string> lines = kavreld.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 3),
        (std::vector<std::string>{
            Line("接続", 1, "SERVER", std::to_string(port1)),
            Line("接続", 2, "SERVER", std::to_string(port2)),
            Line("*ER*", 1, "127.0.0.1", LocalPortText(outside), Cp932ToUtf8(kPeerRefusedText)),
        }));
    const std::string errors = kavreld.Errors();
    EXPECT_TRUE(errors.starts_with(
        "kavreld: " + path + ":4: unknown key PROT in [TCPIP1], not read\n" + "kavreld: " + path +
        ":5: unknown section [TCPIP１], not read\n" + "kavreld: instance test, "))
        << errors;

    Settings("[TCPIP1]\nPORT=" + std::to_string(port1) +
             "\nALLOW=0.0.0.0/0\nALLOW=10.0.0.0/8\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n");
    ASSERT_TRUE(kavreld.Start({"test"}));
    EXPECT_EQ(kavreld.WaitForExit(5000), 1);
    EXPECT_EQ(kavreld.Lines(),
              (std::vector<std::string>{Line("*ER*", 1, "SERVER", std::to_string(port1),
                                             "ALLOWが1つのセクションに2回以上あります。")}));
}

// Settings text in a record is shown as data is: the day file and the output stay one
// valid line per record, with nothing a terminal would act on; so does standard error.
TEST_F(KavreldTest, SettingsBytesInALineAreShownAsData) {
    const ReservedPort port1;
    const ReservedPort port2;
    const std::string entry = "127.0.0.1\x1b[2J\x85";
    // Channel 1 fails first, so channel 2's name is never looked up.
    ASSERT_TRUE(WriteFileBytes(folder.File("Kavreltest.ini"),
                               "[TCPIP1]\nPORT=" + std::to_string(port1) + "\nALLOW=10.0.0.1," +
                                   entry + "\n[TCPIP2]\nSRV_CLI=CLI\nIP=" + entry +
                                   "\nPORT=" + std::to_string(port2) + "\n[DATA]\nLISTSAVE=1\n"));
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
    const std::string errors = kavreld.Errors();
    EXPECT_NE(errors.find("for 10.0.0.1,127.0.0.1<ESC>[2J<85>;"), std::string::npos) << errors;
    EXPECT_NE(errors.find("connects to 127.0.0.1<ESC>[2J<85> at"), std::string::npos) << errors;
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              std::count(errors.begin(), errors.end(), '\n'))
        << errors;
}

}  // namespace
}  // namespace kavrel::test

namespace kavrel::test {
namespace {

// A rules file with one rule it cannot read: no rule is on, one line names the rule and
// why, and the relay relays as it would without the file.
TEST(KavreldRulesTest, ARulesFileItCannotReadKeepsEveryRuleOffWithOneLine) {
    TempFolder folder;
    KavreldProcess kavreld{folder};
    const ReservedPort port1;
    const ReservedPort port2;
    ASSERT_TRUE(WriteFileBytes(folder.File("Kavreltest.ini"),
                               "[TCPIP1]\nPORT=" + std::to_string(port1) +
                                   "\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n"));
    ASSERT_TRUE(WriteFileBytes(folder.File("Kavreltest.rules"),
                               "[RULE1]\nCHANNEL=1\nMATCH=AB\nANSWER=no\nMODE=ANSWER\nON=1\n"
                               "[RULE2]\nCHANNEL=1\nMATCH=AB\nANSWER=no\nDELAY=soon\nON=1\n"));
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(3)) << kavreld.Errors();
    const std::string why = "*ER* Kavreltest.rules [RULE2] DELAY: ";
    EXPECT_NE(kavreld.Errors().find("kavreld: " + why), std::string::npos) << kavreld.Errors();
    const std::vector<std::string> lines = kavreld.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(why); }),
              1);
    const int source = ConnectTo(port1);
    ASSERT_TRUE(kavreld.WaitForLines(4));
    const int sink = ConnectTo(port2);
    ASSERT_TRUE(kavreld.WaitForLines(5));
    ASSERT_TRUE(SendAll(source, "AB"));
    EXPECT_EQ(ReadFor(sink, 2000, 2), "AB");
    EXPECT_EQ(ReadFor(source, 200), "");
    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(3000), 0) << kavreld.Errors();
    close(source);
    close(sink);
}

// What the rules file holds that is not read is named on standard error with its line, as
// the settings file's warnings are; the rule with a mistyped key stays off, so the message
// it would have held back is relayed, and the other rule answers.
TEST(KavreldRulesTest, WhatTheRulesFileDoesNotReadIsNamedWithItsLineAndItsRuleStaysOff) {
    TempFolder folder;
    KavreldProcess kavreld{folder};
    const ReservedPort port1;
    const ReservedPort port2;
    ASSERT_TRUE(WriteFileBytes(folder.File("Kavreltest.ini"),
                               "[TCPIP1]\nPORT=" + std::to_string(port1) +
                                   "\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n"));
    const std::string rules = folder.File("Kavreltest.rules");
    ASSERT_TRUE(WriteFileBytes(rules,
                               "RULE3\n"
                               "[RULE1]\nCHANNEL=1\nMATCH=AB\nANSWER=no\nMODEE=ANSWER\n"
                               "DELAYY=500\nON=1\n"
                               "[RULE0]\nCHANNEL=1\n"
                               "[RULE2]\nCHANNEL=1\nMATCH=CD\nANSWER=yes\nMODE=ANSWER\nON=1\n"));
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    const std::string errors = kavreld.Errors();
    const std::string at = "kavreld: " + rules + ":";
    EXPECT_NE(errors.find(at + "1: line not read, neither [section] nor key=value: RULE3\n" + at +
                          "6: unknown key MODEE in [RULE1], the rule stays off\n" + at +
                          "7: unknown key DELAYY in [RULE1], the rule stays off\n" + at +
                          "9: section [RULE0] not read: rules are numbered 1 to 9999\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("*ER*"), std::string::npos) << "the file is read: " << errors;
    const int source = ConnectTo(port1);
    ASSERT_TRUE(kavreld.WaitForLines(3));
    const int sink = ConnectTo(port2);
    ASSERT_TRUE(kavreld.WaitForLines(4));
    ASSERT_TRUE(SendAll(source, "AB"));
    EXPECT_EQ(ReadFor(sink, 2000, 2), "AB") << "relayed, not held back";
    EXPECT_EQ(ReadFor(source, 200), "");
    ASSERT_TRUE(SendAll(source, "CD"));
    EXPECT_EQ(ReadFor(source, 2000, 3), "yes");
    EXPECT_EQ(ReadFor(sink, 200), "");
    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(3000), 0) << kavreld.Errors();
    close(source);
    close(sink);
}

}  // namespace
}  // namespace kavrel::test

namespace kavrel::test {
namespace {

// A capture of one conversation: a client's PING answered +PONG, then QUIT answered +OK.
std::string WritePingCapture(const TempFolder& folder) {
    SystemClock clock;
    RecordingLog errors;
    {
        CaptureFile capture(folder.Path(), clock, errors);
        capture.Opened(1, 1, SocketAddress::FromNumeric("127.0.0.1", 50001),
                       SocketAddress::FromNumeric("127.0.0.1", 6379), true);
        for (const auto& [heard, answer] :
             {std::pair<std::string, std::string>{"PING\r\n", "+PONG\r\n"},
              {"QUIT\r\n", "+OK\r\n"}}) {
            capture.Received(1, reinterpret_cast<const unsigned char*>(heard.data()), heard.size());
            capture.Sent(1, reinterpret_cast<const unsigned char*>(answer.data()), answer.size());
        }
        capture.Closed(1, false);
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        if (entry.path().extension() == ".pcap") {
            std::filesystem::rename(entry.path(), folder.File("ping.pcap"));
        }
    }
    return folder.File("ping.pcap");
}

// --list-streams numbers the conversations as STREAM= takes them; a file that is no
// capture is refused with the reason.
TEST(KavreldReplayTest, ListStreamsNumbersTheConversationsAsStreamTakesThem) {
    TempFolder folder;
    const std::string capture = WritePingCapture(folder);
    {
        KavreldProcess kavreld{folder};
        ASSERT_TRUE(kavreld.Start({"--list-streams", capture}));
        EXPECT_EQ(kavreld.WaitForExit(5000), 0) << kavreld.Errors();
        const std::string output = kavreld.Output();
        EXPECT_NE(output.find("STREAM"), std::string::npos) << output;
        EXPECT_NE(output.find("     1  127.0.0.1:50001"), std::string::npos) << output;
        EXPECT_NE(output.find("127.0.0.1:6379"), std::string::npos) << output;
    }
    KavreldProcess kavreld{folder};
    ASSERT_TRUE(WriteFileBytes(folder.File("not.pcap"), "no capture"));
    ASSERT_TRUE(kavreld.Start({"--list-streams", folder.File("not.pcap")}));
    EXPECT_EQ(kavreld.WaitForExit(5000), 1);
    EXPECT_NE(kavreld.Errors().find("not.pcap"), std::string::npos) << kavreld.Errors();
}

// [REPLAY] that cannot be read stops the start with one line naming the key; one that can
// answers the recorded client with no server on the other channel.
TEST(KavreldReplayTest, ReplaySectionStartsAReplayOrStopsTheStartNamingTheKey) {
    TempFolder folder;
    WritePingCapture(folder);
    const ReservedPort port1;
    const ReservedPort port2;
    const std::string channels = "[TCPIP1]\nPORT=" + std::to_string(port1) +
                                 "\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n[REPLAY]\n";
    struct Case {
        std::string section;
        std::string said;  // on standard error; empty: it starts
    };
    const Case cases[] = {
        {"CAPTURE=ping.pcap\nSTREAM=one\n", "[REPLAY] STREAM=one: "},
        {"CAPTURE=ping.pcap\nSTREAM=1\nCHANNEL=3\n", "[REPLAY] CHANNEL=3: "},
        {"CAPTURE=ping.pcap\nSTREAM=1\nTIMING=SOON\n", "[REPLAY] TIMING=SOON: "},
        {"CAPTURE=missing.pcap\nSTREAM=1\n", "[REPLAY] CAPTURE=missing.pcap: "},
        {"CAPTURE=ping.pcap\nSTREAM=2\n", "[REPLAY] CAPTURE=ping.pcap: "},
        {"CAPTURE=ping.pcap\nSTREAM=1\nTIMING=NOW\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        KavreldProcess kavreld{folder};
        ASSERT_TRUE(WriteFileBytes(folder.File("Kavreltest.ini"), channels + c.section));
        ASSERT_TRUE(kavreld.Start({"test"}));
        if (!c.said.empty()) {
            EXPECT_EQ(kavreld.WaitForExit(5000), 1);
            const std::string errors = kavreld.Errors();
            EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
            continue;
        }
        ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
        EXPECT_NE(kavreld.Errors().find("replaying conversation 1"), std::string::npos)
            << kavreld.Errors();
        const int client = ConnectTo(port1);
        ASSERT_TRUE(SendAll(client, "PING\r\n"));
        EXPECT_EQ(ReadFor(client, 2000, 7), "+PONG\r\n");
        ASSERT_TRUE(SendAll(client, "QUIT\r\n"));
        EXPECT_EQ(ReadFor(client, 2000, 5), "+OK\r\n");
        kavreld.Signal(SIGTERM);
        EXPECT_EQ(kavreld.WaitForExit(3000), 0) << kavreld.Errors();
        close(client);
    }
}

// A packet that cannot be read and is no part of the conversation: --list-streams lists
// the conversation and says in one line on standard error that it left the packet out;
// [REPLAY] plays the conversation, saying the same.
TEST(KavreldReplayTest, AnUnreadablePacketBesideTheConversationIsLeftOutInOneLine) {
    TempFolder folder;
    const std::string capture = WritePingCapture(folder);
    // After it, a UDP packet whose IPv4 header is 4 words long (the file's stamps are in
    // nanoseconds, its packets raw IP).
    const std::string record("\x00\x00\x00\x70\x00\x00\x00\x00\x20\x00\x00\x00\x20\x00\x00\x00",
                             16);
    const std::string udp(
        "\x44\x00\x00\x20\x00\x00\x40\x00\x40\x11\x00\x00\x7f\x00\x00\x01\x7f\x00\x00\x02"
        "\x13\x88\x13\x89\x00\x0c\x00\x00PING",
        32);
    ASSERT_TRUE(WriteFileBytes(capture, ReadFileBytes(capture) + record + udp));
    const std::string skipped = "読めないパケット1個を飛ばしました（最初は";
    {
        KavreldProcess kavreld{folder};
        ASSERT_TRUE(kavreld.Start({"--list-streams", capture}));
        EXPECT_EQ(kavreld.WaitForExit(5000), 0) << kavreld.Errors();
        EXPECT_NE(kavreld.Output().find("     1  127.0.0.1:50001"), std::string::npos)
            << kavreld.Output();
        const std::string errors = kavreld.Errors();
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_NE(errors.find(skipped), std::string::npos) << errors;
        EXPECT_NE(errors.find("番目のパケット: 読めません ("), std::string::npos) << errors;
    }
    const ReservedPort port1;
    const ReservedPort port2;
    ASSERT_TRUE(WriteFileBytes(folder.File("Kavreltest.ini"),
                               "[TCPIP1]\nPORT=" + std::to_string(port1) +
                                   "\n[TCPIP2]\nPORT=" + std::to_string(port2) +
                                   "\n[REPLAY]\nCAPTURE=ping.pcap\nSTREAM=1\nTIMING=NOW\n"));
    // The listing's output is not taken for the service's.
    std::filesystem::remove(folder.File("stdout.txt"));
    std::filesystem::remove(folder.File("stderr.txt"));
    KavreldProcess kavreld{folder};
    ASSERT_TRUE(kavreld.Start({"test"}));
    ASSERT_TRUE(kavreld.WaitForLines(2)) << kavreld.Errors();
    EXPECT_NE(kavreld.Errors().find("replaying conversation 1"), std::string::npos)
        << kavreld.Errors();
    EXPECT_NE(kavreld.Errors().find(skipped), std::string::npos) << kavreld.Errors();
    const int client = ConnectTo(port1);
    ASSERT_TRUE(SendAll(client, "PING\r\n"));
    EXPECT_EQ(ReadFor(client, 2000, 7), "+PONG\r\n");
    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(3000), 0) << kavreld.Errors();
    close(client);
}

}  // namespace
}  // namespace kavrel::test
