// The service's signals through the watch: a status request is told apart from a
// termination request, and several of one kind are answered once.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "platform/SignalWatch.h"

namespace kavrel {
namespace {

// Restores the process's signal mask, which Start() changes for good.
class SignalWatchTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &saved_), 0); }
    void TearDown() override { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    sigset_t saved_{};
};

struct Case {
    const char* name;
    std::vector<int> signals;
    bool end;
    bool status;
};

TEST_F(SignalWatchTest, TellsStatusRequestsFromTerminationRequests) {
    const Case cases[] = {
        {"nothing", {}, false, false},
        {"status", {SIGUSR1}, false, true},
        {"status twice", {SIGUSR1, SIGUSR1}, false, true},
        {"terminate", {SIGTERM}, true, false},
        {"interrupt", {SIGINT}, true, false},
        {"status and terminate", {SIGUSR1, SIGTERM}, true, true},
    };
    for (const Case& c : cases) {
        SignalWatch watch;
        int error = 0;
        ASSERT_TRUE(watch.Start(&error)) << error;
        for (int signal : c.signals) ASSERT_EQ(kill(getpid(), signal), 0);
        if (!c.signals.empty()) {
            pollfd pfd{watch.Fd(), POLLIN, 0};
            ASSERT_EQ(poll(&pfd, 1, 5000), 1) << c.name;
        }
        const SignalWatch::Requests taken = watch.Take();
        EXPECT_EQ(taken.end, c.end) << c.name;
        EXPECT_EQ(taken.status, c.status) << c.name;
        const SignalWatch::Requests again = watch.Take();
        EXPECT_FALSE(again.end || again.status) << c.name << ": answered once";
    }
}

}  // namespace
}  // namespace kavrel
