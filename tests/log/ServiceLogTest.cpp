// The service's log: the stamped UTF-8 output a pipe or the journal reads, and the same
// day file as the window's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "LogTestSupport.h"
#include "log/ServiceLog.h"
#include "platform/Cp932.h"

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

}  // namespace
}  // namespace kavrel::test
