#pragma once
// Faults on what a connection sends, as a shaper around its output queue: the queue keeps
// the blocks and sends them; the shaper decides what each block is (a copy with a flipped
// bit), when it may go and in what sends, and when the byte count has ended the connection.
// Every block then waits in the queue and goes on the reactor's timers, never by waiting.

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>

#include "log/DataBlock.h"
#include "relay/LinkFaults.h"

namespace kavrel {

class Connection;

class FaultShaper {
  public:
    using Clock = std::chrono::steady_clock;

    // `faults` outlives the shaper or is replaced first (Set).
    FaultShaper(Connection& queue, const LinkFaults& faults);
    ~FaultShaper();
    FaultShaper(const FaultShaper&) = delete;
    FaultShaper& operator=(const FaultShaper&) = delete;

    // Other faults on the same queue: the byte count starts afresh; the pace, the order and
    // the random sequence go on.
    void Set(const LinkFaults& faults);
    // An offered block as it is to be sent, and when: never before the block before it.
    std::shared_ptr<const DataBlock> Admit(const std::shared_ptr<const DataBlock>& block,
                                           Clock::time_point* due);
    // The queue was empty and now holds a block due at `due`; or it held blocks already
    // (the faults changed) and they may go at once.
    void Started(Clock::time_point due);
    void Resume();
    // The peer's system may take more: the queue's blocks as far as the faults allow.
    void Send();
    // The queue emptied or was dropped: nothing is to wake it.
    void Idle();

  private:
    std::shared_ptr<const DataBlock> Flipped(const std::shared_ptr<const DataBlock>& block);
    void WakeAt(Clock::time_point when);
    void OnTimer();
    void WatchLimit();

    Connection& queue_;
    const LinkFaults* faults_;
    FaultEnd end_;                    // the byte count's end
    std::uint64_t timer_ = 0;         // the next block's or send's wake
    bool wakePosted_ = false;         // a wake for what is due now waits in the reactor's queue
    Clock::time_point lastDue_{};     // the latest block's due time: a later one is never earlier
    Clock::time_point nextSendAt_{};  // the rate's and the slice gap's pace
    std::int64_t sent_ = 0;           // bytes sent while a byte-count fault was on
    bool limitReached_ = false;
    std::uint64_t limitTimer_ = 0;
    int limitWatches_ = 0;
    std::minstd_rand random_;
};

}  // namespace kavrel
