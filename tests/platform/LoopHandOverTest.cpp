// The one hand-over between the loop's thread and others: an offloaded job's result comes
// back to the loop's thread through the reactor's dispatch, a dropped one's never does, and
// work handed to the loop from another thread runs there, or not at all once it is closed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "OffLoopForTest.h"
#include "platform/LoopHandOver.h"

namespace kavrel {
namespace {

// Dispatches until `done` or the bound passes.
bool PumpUntil(OffLoopForTest& loop, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop.reactor.RunOnce(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(LoopHandOver, AnOffloadedResultComesBackOnTheLoopsThreadAndADroppedOneNever) {
    OffLoopForTest loop;
    const std::thread::id loopThread = std::this_thread::get_id();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ranElsewhere{false};
    int got = 0;
    std::thread::id gotOn;
    const std::uint64_t kept = loop.offLoop.Offload<int>(
        [released, &ranElsewhere, loopThread] {
            released.wait();  // the loop goes on meanwhile
            ranElsewhere = std::this_thread::get_id() != loopThread;
            return 42;
        },
        [&](int result) {
            got = result;
            gotOn = std::this_thread::get_id();
        });
    ASSERT_NE(kept, 0u);
    std::atomic<bool> droppedRan{false};
    bool droppedDone = false;
    const std::uint64_t dropped = loop.offLoop.Offload<int>(
        [released, &droppedRan] {
            released.wait();
            droppedRan = true;
            return 1;
        },
        [&](int) { droppedDone = true; });
    ASSERT_NE(dropped, 0u);
    EXPECT_NE(dropped, kept);
    loop.offLoop.Drop(dropped);

    loop.reactor.RunOnce(std::chrono::milliseconds(50));
    EXPECT_EQ(got, 0) << "nothing before the job ends";
    release.set_value();
    ASSERT_TRUE(PumpUntil(loop, [&] { return got == 42 && droppedRan; }));
    EXPECT_TRUE(ranElsewhere);
    EXPECT_EQ(gotOn, loopThread);
    loop.reactor.RunOnce(std::chrono::milliseconds(50));
    EXPECT_FALSE(droppedDone);
}

TEST(LoopHandOver, WorkFromAnotherThreadRunsOnTheLoopUntilItIsClosed) {
    OffLoopForTest loop;
    const std::thread::id loopThread = std::this_thread::get_id();
    std::thread::id ranOn;
    std::future<bool> asked = std::async(std::launch::async, [&] {
        return loop.offLoop.Run([&] { ranOn = std::this_thread::get_id(); },
                                std::chrono::seconds(5));
    });
    ASSERT_TRUE(PumpUntil(loop, [&] {
        return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(ranOn, loopThread);

    loop.offLoop.Close();
    bool ran = false;
    EXPECT_FALSE(loop.offLoop.Run([&] { ran = true; }, std::chrono::milliseconds(100)));
    EXPECT_EQ(loop.offLoop.Offload<int>([] { return 1; }, [&](int) { ran = true; }), 0u);
    loop.reactor.RunOnce(std::chrono::milliseconds(50));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kavrel
