// The service's log: the stamped UTF-8 output a pipe or the journal reads, and the same
// day file as the window's.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "SocatTerminal.h"
#include "TempFolder.h"
#include "log/Cp932Utf8Table.h"
#include "log/ServiceLog.h"
#include "platform/Cp932.h"
#include "platform/Cp932Codec.h"

namespace kavrel::test {
namespace {

std::string ReadAvailable(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

class ServiceLogTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
        clock_.Set(2026, 3, 4, 5, 6, 7);
    }
    void TearDown() override {
        for (int fd : pipe_) {
            if (fd >= 0) close(fd);
        }
    }
    int pipe_[2] = {-1, -1};
    TempDir dir_;
    FakeClock clock_;
    std::int32_t autoSave_ = 0;
};

TEST_F(ServiceLogTest, EachLineGoesOutWholeAsUtf8AfterTheStampAndToTheDayFileOnlyWhileSaving) {
    ServiceLog log(pipe_[1], dir_.Path(), autoSave_, clock_);
    const std::string line = Utf8ToCp932("接続 1=SERVER         (4000 )");
    log.AddLogLine(line.c_str(), line.size());
    EXPECT_EQ(ReadAvailable(pipe_[0]), "2026/03/04 05:06:07 接続 1=SERVER         (4000 )\n");
    const std::string dayFile = dir_.File("20260304_Duvane.log");
    EXPECT_FALSE(FileExists(dayFile));

    autoSave_ = 1;
    clock_.Set(2026, 3, 4, 23, 59, 59);
    log.AddLogLine(std::string(line));
    EXPECT_EQ(ReadAvailable(pipe_[0]), "2026/03/04 23:59:59 接続 1=SERVER         (4000 )\n");
    EXPECT_EQ(ReadFile(dayFile), "2026/03/04 23:59:59 " + line + "\r\n");
}

TEST_F(ServiceLogTest, AnOutputThatIsGoneLosesLinesButNotTheDayFile) {
    autoSave_ = 1;
    // The caller ignores SIGPIPE, as the service does.
    const auto previous = signal(SIGPIPE, SIG_IGN);
    {
        ServiceLog log(pipe_[1], dir_.Path(), autoSave_, clock_);
        close(pipe_[0]);
        pipe_[0] = -1;
        log.AddLogLine("x", 1);
    }
    signal(SIGPIPE, previous);
    EXPECT_EQ(ReadFile(dir_.File("20260304_Duvane.log")), "2026/03/04 05:06:07 x\r\n");
}

TEST_F(ServiceLogTest, TheOutputShowsWhatTheListShowsAndTheDayFileTheWholeLine) {
    autoSave_ = 1;
    ServiceLog log(pipe_[1], dir_.Path(), autoSave_, clock_);
    // 255 single bytes, then a double-byte character across the 256-byte cut.
    const std::string line = std::string(255, 'a') + Utf8ToCp932("表") + "tail";
    log.AddLogLine(line.c_str(), line.size());
    EXPECT_EQ(ReadAvailable(pipe_[0]), "2026/03/04 05:06:07 " + std::string(255, 'a') + "\n");
    EXPECT_EQ(ReadFile(dir_.File("20260304_Duvane.log")), "2026/03/04 05:06:07 " + line + "\r\n");

    // A block's line: only its shown part reaches the output.
    const std::string block(1000, 'b');
    log.AddDataLine("head ",
                    std::make_shared<const DataBlock>(
                        reinterpret_cast<const unsigned char*>(block.data()), block.size(), false));
    EXPECT_EQ(ReadAvailable(pipe_[0]), "2026/03/04 05:06:07 head " + std::string(251, 'b') + "\n");
}

// Every character of the code page, the bytes it lacks, a lead byte before a control byte
// and a lone lead byte at the end: the table gives what the converter gives.
TEST(Cp932Utf8Table, ConvertsAsTheConverterDoes) {
    std::string text = "ASCII \t\r\n~\x7f";
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        text += static_cast<char>(lead);
        text += 'x';
        for (int trail = 0x40; trail <= 0xFF; ++trail) {
            text += static_cast<char>(lead);
            text += static_cast<char>(trail);
        }
        text += ' ';
    }
    text += "\x82\x0a\x82";
    std::string converted;
    Cp932Utf8Table().Append(converted, text);
    EXPECT_TRUE(converted == Cp932Codec().ToUtf8(text));
}

// A reader that stops reading never holds the relay: lines are dropped meanwhile, and the
// first line after it reads again is preceded by the number dropped. Lines stay whole,
// also when they go out in batches.
TEST_F(ServiceLogTest, AnOutputThatTakesNothingDropsLinesAndCountsThem) {
    for (const int batch : {1, 10}) {
        SCOPED_TRACE("lines per batch: " + std::to_string(batch));
        int blocking[2];
        ASSERT_EQ(pipe2(blocking, O_CLOEXEC), 0);  // as a shell gives it: blocking
        ASSERT_GT(fcntl(blocking[1], F_SETPIPE_SZ, 4096), 0);
        {
            ServiceLog log(blocking[1], dir_.Path(), autoSave_, clock_);
            const std::string line = Utf8ToCp932("受信 ") + std::string(100, 'z');
            for (int logged = 0; logged < 200; ++logged) {
                if (batch > 1 && logged % batch == 0) {
                    log.BeginBatch();
                }
                log.AddLogLine(line.c_str(), line.size());
                if (batch > 1 && logged % batch == batch - 1) {
                    log.EndBatch();
                }
            }
            // Read everything, then one more line.
            const int flags = fcntl(blocking[0], F_GETFL);
            ASSERT_EQ(fcntl(blocking[0], F_SETFL, flags | O_NONBLOCK), 0);
            std::string out = ReadAvailable(blocking[0]);
            log.AddLogLine("after", 5);
            out += ReadAvailable(blocking[0]);

            const std::string shown = "2026/03/04 05:06:07 受信 " + std::string(100, 'z') + "\n";
            std::size_t whole = 0;
            while (out.compare(whole * shown.size(), shown.size(), shown) == 0) {
                ++whole;
            }
            ASSERT_GT(whole, 0u);
            ASSERT_LT(whole, 200u);
            EXPECT_EQ(out.substr(whole * shown.size()),
                      "2026/03/04 05:06:07 *ER* 標準出力が受け取らなかった行数: " +
                          std::to_string(200 - whole) + "\n2026/03/04 05:06:07 after\n");
        }
        // The descriptor is given back as it was found.
        EXPECT_EQ(fcntl(blocking[1], F_GETFL) & O_NONBLOCK, 0);
        close(blocking[0]);
        close(blocking[1]);
    }
}

// A long batch (a busy turn of the loop) goes out in writes of at most 64 KiB and a line,
// its lines whole and in order.
TEST_F(ServiceLogTest, ALongBatchGoesOutInAFewWritesOfWholeLines) {
    int records[2];  // each write arrives as one record
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, records), 0);
    std::string expected;
    {
        ServiceLog log(records[1], dir_.Path(), autoSave_, clock_);
        const LogBatch batch(log);
        for (int n = 0; n < 500; ++n) {
            const std::string line = std::to_string(n) + std::string(180, 'z');
            log.AddLogLine(line.c_str(), line.size());
            expected += "2026/03/04 05:06:07 " + line + "\n";
        }
    }
    std::vector<std::string> writes;
    std::string record(1 << 20, '\0');
    ssize_t n;
    while ((n = recv(records[0], record.data(), record.size(), MSG_DONTWAIT)) >= 0) {
        writes.push_back(record.substr(0, static_cast<std::size_t>(n)));
    }
    close(records[0]);
    close(records[1]);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_GE(writes[0].size(), 64u * 1024);
    EXPECT_LT(writes[0].size(), 64u * 1024 + 256);
    EXPECT_EQ(writes[0].back(), '\n');
    EXPECT_EQ(writes[0] + writes[1], expected);
}

// The day file's lost lines are told in the output (not in the file), as in the window.
TEST_F(ServiceLogTest, LinesTheDayFileLosesAreToldInTheOutput) {
    autoSave_ = 1;
    ServiceLog log(pipe_[1], dir_.Path(), autoSave_, clock_);
    const std::string path = dir_.File("20260304_Duvane.log");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);  // something else holds the name
    log.AddLogLine("lost 1", 6);
    log.AddLogLine("lost 2", 6);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    log.AddLogLine("kept", 4);
    const std::string out = ReadAvailable(pipe_[0]);
    const std::string stamp = "2026/03/04 05:06:07 ";
    const std::string failing = stamp + "*ER* LOG=" + path + " ログファイルに書き込めません。";
    const std::string counted =
        stamp + "*ER* LOG=" + path + " ログファイルに書き込めなかった行数: 2\n";
    EXPECT_EQ(out.rfind(stamp + "lost 1\n" + failing, 0), 0u) << out;
    EXPECT_NE(out.find("\n" + stamp + "lost 2\n" + stamp + "kept\n" + counted), std::string::npos)
        << out;
    EXPECT_EQ(ReadFile(path), stamp + "kept\r\n");
}

// A terminal that reads nothing (Ctrl+S, a stalled ssh session) never holds the log: it
// writes through a non-blocking description of its own, and the shell's description of
// the terminal stays blocking. Once it reads again, the torn line is finished and the
// count follows: the terminal shows whole lines only.
TEST_F(ServiceLogTest, ATerminalThatReadsNothingNeverHoldsTheLogNorChangesTheShellsTerminal) {
    TempFolder folder;
    SocatTerminal terminal(folder);
    ASSERT_TRUE(terminal.Start()) << "is socat installed? scripts/setup installs it";
    terminal.StopReading();
    int told[2];  // the child's word that it has logged, then the test's that it may go on
    int goOn[2];
    ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(goOn, O_CLOEXEC), 0);
    // In a child, so that a write that waits for ever ends the test instead of holding it.
    const pid_t child = fork();
    if (child == 0) {
        ServiceLog log(terminal.Fd(), dir_.Path(), autoSave_, clock_);
        const std::string line = std::string(99, 'z');
        // Several times what the terminal holds.
        for (int logged = 0; logged < 2000; ++logged) log.AddLogLine(line.c_str(), line.size());
        const char shellsFlags = (fcntl(terminal.Fd(), F_GETFL) & O_NONBLOCK) == 0 ? 'b' : 'n';
        char go = 0;
        if (write(told[1], &shellsFlags, 1) != 1 || read(goOn[0], &go, 1) != 1) _exit(3);
        for (int tries = 0; tries < 500 && log.Behind(); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            log.CatchUp();
        }
        _exit(log.Behind() ? 4 : 0);
    }
    ASSERT_GT(child, 0);
    pollfd logged{told[0], POLLIN, 0};
    const bool returned = poll(&logged, 1, 10000) == 1;
    char shellsFlags = 0;
    if (!returned || read(told[0], &shellsFlags, 1) != 1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the log waited on the terminal";
    }
    EXPECT_EQ(shellsFlags, 'b') << "the shell's description was made non-blocking";
    EXPECT_EQ(fcntl(terminal.Fd(), F_GETFL) & O_NONBLOCK, 0);

    terminal.ReadAgain();
    ASSERT_EQ(write(goOn[1], "g", 1), 1);
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int fd : {told[0], told[1], goOn[0], goOn[1]}) close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the log did not catch up";

    const std::string stamp = "2026/03/04 05:06:07 ";
    const std::string shown = stamp + std::string(99, 'z') + "\n";
    const std::string counted = stamp + "*ER* 標準出力が受け取らなかった行数: ";
    ASSERT_TRUE(terminal.WaitFor(counted, 5000)) << terminal.Shown().size();
    // The terminal may fill again while the log catches up: then more lines are dropped and
    // counted. Every line is whole, and the lines shown and counted add up to all of them;
    // the terminal's copy may still be coming in when the count first shows.
    std::size_t whole = 0;
    std::size_t dropped = 0;
    std::string last;
    const auto copyEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        const std::string copied = terminal.Shown();
        whole = 0;
        dropped = 0;
        for (std::size_t at = 0; at < copied.size();) {
            const std::size_t end = copied.find('\n', at);
            if (end == std::string::npos) {
                break;  // the rest of this line is still on its way
            }
            last = copied.substr(at, end + 1 - at);
            if (last == shown) {
                ++whole;
            } else {
                ASSERT_TRUE(last.starts_with(counted)) << last;
                dropped += std::stoul(last.substr(counted.size()));
            }
            at = end + 1;
        }
        if (whole + dropped >= 2000) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < copyEnd);
    EXPECT_GT(whole, 0u);
    EXPECT_TRUE(last.starts_with(counted)) << "the count comes last";
    EXPECT_EQ(whole + dropped, 2000u);
}

// The status report goes out as the log's lines do: never cut in the middle of a row with
// the next line glued to it, and, when the output takes nothing, counted as dropped lines.
TEST_F(ServiceLogTest, AStatusReportGoesOutWholeOrIsCountedAsDropped) {
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);  // as a shell gives it: blocking
    ASSERT_GT(fcntl(output[1], F_SETPIPE_SZ, 4096), 0);
    const int room = fcntl(output[1], F_GETPIPE_SZ);
    std::string report;
    for (int row = 0; report.size() < static_cast<std::size_t>(room) * 3 / 2; ++row) {
        report += "2026/03/04 05:06:07 row " + std::to_string(row) + std::string(80, '.') + "\n";
    }
    const std::uint64_t rows =
        static_cast<std::uint64_t>(std::count(report.begin(), report.end(), '\n'));
    ServiceLog log(output[1], dir_.Path(), autoSave_, clock_);
    ASSERT_EQ(fcntl(output[0], F_SETFL, O_NONBLOCK), 0);

    // More than the pipe holds: the rest waits, and the next line waits behind it.
    log.AddOutputText(report);
    log.AddLogLine("next", 4);
    EXPECT_TRUE(log.Behind());
    std::string out = ReadAvailable(output[0]);
    log.CatchUp();
    out += ReadAvailable(output[0]);
    EXPECT_FALSE(log.Behind());
    EXPECT_EQ(out, report + "2026/03/04 05:06:07 *ER* 標準出力が受け取らなかった行数: 1\n");

    // A full pipe takes none of it: every row is counted.
    const std::string filler(static_cast<std::size_t>(room), 'f');
    ASSERT_EQ(write(output[1], filler.data(), filler.size()), room);
    log.AddOutputText(report);
    EXPECT_TRUE(log.Behind());
    EXPECT_EQ(ReadAvailable(output[0]), filler);
    log.AddLogLine("after", 5);
    EXPECT_EQ(ReadAvailable(output[0]),
              "2026/03/04 05:06:07 *ER* 標準出力が受け取らなかった行数: " + std::to_string(rows) +
                  "\n2026/03/04 05:06:07 after\n");
    close(output[0]);
    close(output[1]);
}

}  // namespace
}  // namespace kavrel::test
