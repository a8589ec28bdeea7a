#pragma once
// A started reactor and its hand-over for a window tried on its own: Pump takes what the
// hand-over's threads brought back, as the main window's loop does.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/LoopHandOver.h"
#include "platform/Reactor.h"

namespace kavrel {

struct OffLoopForTest {
    OffLoopForTest() {
        int error = 0;
        EXPECT_TRUE(reactor.Start(&error)) << error;
        EXPECT_TRUE(offLoop.Start(&error)) << error;
    }
    void Pump() { reactor.ProcessPending(std::chrono::milliseconds(0)); }

    Reactor reactor;
    LoopHandOver offLoop{reactor};
};

}  // namespace kavrel
