#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

#include "platform/Reactor.h"

namespace kavrel {
namespace {

struct Recorder : MessageTarget {
    std::vector<unsigned> seen;
    Reactor* reactor = nullptr;
    void OnMessage(unsigned message, std::uintptr_t, std::intptr_t) override {
        seen.push_back(message);
        // A handler that posts must not see its message dispatched inside itself.
        if (message == 1 && reactor != nullptr) {
            reactor->Post(this, 99, 0, 0);
            seen.push_back(100);
        }
        // Work that never ends.
        if (message == 5 && reactor != nullptr) {
            reactor->Post(this, 5, 0, 0);
        }
    }
};

TEST(ReactorTest, MessagesAreDispatchedOneAtATimeInPostOrder) {
    Reactor reactor;
    int error = 0;
    ASSERT_TRUE(reactor.Start(&error));
    Recorder target;
    target.reactor = &reactor;
    reactor.Post(&target, 1, 0, 0);
    reactor.Post(&target, 2, 0, 0);
    EXPECT_TRUE(target.seen.empty()) << "posting never dispatches";
    reactor.RunOnce(std::chrono::milliseconds(100));
    EXPECT_EQ(target.seen, (std::vector<unsigned>{1, 100, 2, 99}));
}

TEST(ReactorTest, DescriptorStaysReadableWhileWorkRemains) {
    Reactor reactor;
    int error = 0;
    ASSERT_TRUE(reactor.Start(&error));
    Recorder target;
    reactor.Post(&target, 7, 0, 0);
    pollfd pfd{reactor.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 100), 1);
    EXPECT_FALSE(reactor.ProcessPending());
    EXPECT_EQ(target.seen, (std::vector<unsigned>{7}));
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "nothing left: the loop may sleep";
}

TEST(ReactorTest, WorkLeftWhenTheBudgetRunsOutKeepsTheDescriptorReadable) {
    Reactor reactor;
    int error = 0;
    ASSERT_TRUE(reactor.Start(&error));
    Recorder target;
    target.reactor = &reactor;  // message 1 posts 99 while being dispatched
    reactor.Post(&target, 1, 0, 0);
    reactor.Post(&target, 2, 0, 0);
    reactor.Post(&target, 3, 0, 0);
    pollfd pfd{reactor.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 100), 1);

    // No budget: one message per call, and while messages wait the loop is woken again.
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

TEST(ReactorTest, DiscardedTargetsGetNothing) {
    Reactor reactor;
    int error = 0;
    ASSERT_TRUE(reactor.Start(&error));
    Recorder gone, kept;
    reactor.Post(&gone, 1, 0, 0);
    reactor.Post(&kept, 2, 0, 0);
    reactor.DiscardMessagesFor(&gone);
    reactor.ProcessPending();
    EXPECT_TRUE(gone.seen.empty());
    EXPECT_EQ(kept.seen, (std::vector<unsigned>{2}));
}

TEST(ReactorTest, TimersPostWhenDueEarliestFirstAndWakeTheLoop) {
    Reactor reactor;
    int error = 0;
    ASSERT_TRUE(reactor.Start(&error));
    Recorder target, gone;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(reactor.StartTimer(std::chrono::milliseconds(120), &target, 2, 0), 0u);
    ASSERT_NE(reactor.StartTimer(std::chrono::milliseconds(60), &target, 1, 0), 0u);
    const std::uint64_t stopped = reactor.StartTimer(std::chrono::milliseconds(30), &target, 9, 0);
    reactor.StopTimer(stopped);
    reactor.StartTimer(std::chrono::milliseconds(30), &gone, 8, 0);
    reactor.DiscardMessagesFor(&gone);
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
    EXPECT_TRUE(gone.seen.empty());
    EXPECT_EQ(reactor.PendingTimers(), 0u);
    EXPECT_EQ(poll(&pfd, 1, 50), 0) << "a timer posts once";
}

TEST(ReactorTest, WhileBusyWorkIsHandledAsItComesUntilTheTurnEnds) {
    using std::chrono::milliseconds;
    Reactor reactor;
    int error = 0;
    ASSERT_TRUE(reactor.Start(&error));
    Recorder target;
    target.reactor = &reactor;
    pollfd pfd{reactor.Fd(), POLLIN, 0};

    // Work that comes during the turn is handled in the same call, and the turn ends.
    for (unsigned n = 1; n <= 3; ++n) {
        reactor.StartTimer(milliseconds(20 * n), &target, 10 + n, 0);
    }
    auto start = std::chrono::steady_clock::now();
    reactor.RunWhileBusy(milliseconds(200));
    EXPECT_EQ(target.seen, (std::vector<unsigned>{11, 12, 13}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    EXPECT_EQ(reactor.PendingTimers(), 0u) << "the turn's timer is gone with the turn";

    // Endless work: the call ends with its turn, and the loop is woken for the rest.
    target.seen.clear();
    reactor.Post(&target, 5, 0, 0);
    start = std::chrono::steady_clock::now();
    reactor.RunWhileBusy(milliseconds(50));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
    EXPECT_GT(target.seen.size(), 1u);
    EXPECT_EQ(poll(&pfd, 1, 0), 1) << "work is left: the loop must come back";
    EXPECT_EQ(reactor.PendingTimers(), 0u);
    reactor.DiscardMessagesFor(&target);
}

}  // namespace
}  // namespace kavrel
