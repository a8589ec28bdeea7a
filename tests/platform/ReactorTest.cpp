#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/Reactor.h"

namespace kavrel {
namespace {

// Posted work that records itself; entry 1 posts more while it runs, entry 5 never ends.
struct Recorder {
    std::vector<unsigned> seen;
    Reactor* reactor = nullptr;
    void Post(unsigned entry) {
        reactor->Post(this, [this, entry] { Run(entry); });
    }
    void Run(unsigned entry) {
        seen.push_back(entry);
        // Work that posts must not see its posting run inside itself.
        if (entry == 1) {
            Post(99);
            seen.push_back(100);
        }
        if (entry == 5) {
            Post(5);
        }
    }
    std::uint64_t Timer(int ms, unsigned entry) {
        return reactor->StartTimer(std::chrono::milliseconds(ms), this,
                                   [this, entry] { seen.push_back(entry); });
    }
};

class ReactorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int error = 0;
        ASSERT_TRUE(reactor.Start(&error));
        target.reactor = &reactor;
        other.reactor = &reactor;
    }
    Reactor reactor;
    Recorder target;
    Recorder other;
};

TEST_F(ReactorTest, WorkRunsOneAtATimeInPostOrder) {
    target.Post(1);
    target.Post(2);
    EXPECT_TRUE(target.seen.empty()) << "posting never runs the work";
    reactor.RunOnce(std::chrono::milliseconds(100));
    EXPECT_EQ(target.seen, (std::vector<unsigned>{1, 100, 2, 99}));
}

TEST_F(ReactorTest, DescriptorStaysReadableWhileWorkRemains) {
    target.Post(7);
    pollfd pfd{reactor.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 100), 1);
    EXPECT_FALSE(reactor.ProcessPending());
    EXPECT_EQ(target.seen, (std::vector<unsigned>{7}));
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "nothing left: the loop may sleep";
}

TEST_F(ReactorTest, WorkLeftWhenTheBudgetRunsOutKeepsTheDescriptorReadable) {
    target.Post(1);  // posts 99 while it runs
    target.Post(2);
    target.Post(3);
    pollfd pfd{reactor.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 100), 1);

    // No budget: one piece per call, and while work waits the loop is woken again.
    const std::vector<std::vector<unsigned>> afterEachCall = {
        {1, 100}, {1, 100, 2}, {1, 100, 2, 3}};
    for (const std::vector<unsigned>& seen : afterEachCall) {
        SCOPED_TRACE(testing::Message() << "after " << seen.size() << " entries");
        EXPECT_TRUE(reactor.ProcessPending(std::chrono::milliseconds(0)));
        EXPECT_EQ(target.seen, seen);
        EXPECT_EQ(poll(&pfd, 1, 0), 1) << "work is left: the loop must come back";
    }
    reactor.ProcessPending(std::chrono::milliseconds(0));
    EXPECT_EQ(target.seen, (std::vector<unsigned>{1, 100, 2, 3, 99}));
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "nothing left: the loop may sleep";
    EXPECT_FALSE(reactor.ProcessPending(std::chrono::milliseconds(0)));
    EXPECT_EQ(target.seen.size(), 5u);
}

TEST_F(ReactorTest, AForgottenOwnersWorkAndTimersNeverRun) {
    other.Post(1);
    target.Post(2);
    other.Timer(10, 8);
    reactor.Forget(&other);
    EXPECT_EQ(reactor.PendingTimers(), 0u);
    reactor.RunOnce(std::chrono::milliseconds(50));
    EXPECT_TRUE(other.seen.empty());
    EXPECT_EQ(target.seen, (std::vector<unsigned>{2}));
}

TEST_F(ReactorTest, TimersRunWhenDueEarliestFirstAndWakeTheLoop) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(target.Timer(120, 2), 0u);
    ASSERT_NE(target.Timer(60, 1), 0u);
    reactor.StopTimer(target.Timer(30, 9));
    reactor.ProcessPending();
    EXPECT_TRUE(target.seen.empty()) << "nothing is due yet";

    // The loop sleeps on the descriptor alone and is woken for each timer.
    pollfd pfd{reactor.Fd(), POLLIN, 0};
    while (target.seen.size() < 2 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        reactor.ProcessPending();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
    EXPECT_EQ(target.seen, (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(reactor.PendingTimers(), 0u);
    EXPECT_EQ(poll(&pfd, 1, 50), 0) << "a timer runs once";
}

TEST_F(ReactorTest, SkippingAheadRunsTheTimersDueByThenOnly) {
    target.Timer(60000, 1);
    target.Timer(120000, 2);
    reactor.SkipAhead(std::chrono::seconds(60));
    reactor.RunOnce(std::chrono::milliseconds(100));
    EXPECT_EQ(target.seen, (std::vector<unsigned>{1}));
    EXPECT_EQ(reactor.PendingTimers(), 1u);
    target.Timer(1000, 3);  // due a second after the skipped-to time
    reactor.RunOnce(std::chrono::milliseconds(100));
    EXPECT_EQ(target.seen, (std::vector<unsigned>{1}));
}

// A watch that records what it hears and what the system refused.
struct Listening : EventHandler {
    std::vector<std::uint32_t> heard;
    int refused = 0;
    void HandleEvents(std::uint32_t events) override { heard.push_back(events); }
    void HandleWatchFailure(int error) override { refused = error; }
};

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

TEST_F(ReactorTest, ChangesMadeWhileDispatchingAreInForceByTheNextWait) {
    Pipe quiet;  // its writing end has room: heard of only while EPOLLOUT is asked for
    Listening writer;
    const std::uint64_t key = reactor.Watch(&writer, quiet.fds[1], 0);
    ASSERT_NE(key, 0u);
    pollfd pfd{reactor.Fd(), POLLIN, 0};

    // Paused and resumed in one dispatch, which its budget ends before another wait.
    target.reactor->Post(this, [&] {
        reactor.Modify(key, 0, false);
        reactor.Modify(key, EPOLLOUT, true);
    });
    reactor.ProcessPending(std::chrono::milliseconds(0));
    EXPECT_TRUE(writer.heard.empty());
    EXPECT_EQ(poll(&pfd, 1, 0), 1) << "a loop waiting on the descriptor must hear the change";
    reactor.RunOnce(std::chrono::milliseconds(100));
    ASSERT_EQ(writer.heard.size(), 1u);
    EXPECT_EQ(writer.heard[0] & EPOLLOUT, std::uint32_t{EPOLLOUT});

    // Taken out in a dispatch: the next wait hears nothing of it, not even its hang-up.
    target.reactor->Post(this, [&] { reactor.Modify(key, EPOLLOUT, false); });
    reactor.RunOnce(std::chrono::milliseconds(100));
    close(quiet.fds[0]);
    quiet.fds[0] = -1;
    writer.heard.clear();
    reactor.RunOnce(std::chrono::milliseconds(50));
    EXPECT_TRUE(writer.heard.empty());
    EXPECT_EQ(writer.refused, 0);
    reactor.Forget(this);
}

TEST_F(ReactorTest, AChangeTheSystemRefusesAtTheWaitIsToldToItsWatch) {
    Pipe gone;
    Listening reader;
    const std::uint64_t key = reactor.Watch(&reader, gone.fds[0], EPOLLIN);
    ASSERT_NE(key, 0u);
    // Closed behind the reactor's back: the kept change cannot be made.
    target.reactor->Post(this, [&] {
        close(gone.fds[0]);
        gone.fds[0] = -1;
        EXPECT_TRUE(reactor.Modify(key, EPOLLIN | EPOLLOUT, true)) << "kept, not yet tried";
    });
    reactor.RunOnce(std::chrono::milliseconds(100));
    EXPECT_EQ(reader.refused, EBADF);
    reactor.Unwatch(key);
    reactor.Forget(this);
}

}  // namespace
}  // namespace kavrel
