#include "relay/FaultShaper.h"

#include <algorithm>
#include <cstring>

#include "platform/Reactor.h"
#include "relay/Connection.h"
#include "relay/ConnectionEvents.h"

namespace kavrel {
namespace {

// A rate is kept in sends of a twentieth of a second's bytes.
constexpr int kRateSteps = 20;
// Before a reset the peer's acknowledgement of every byte sent is awaited, so that the reset
// discards none of them; checked this often, for at most this many checks.
constexpr std::chrono::milliseconds kAckCheck{5};
constexpr int kAckChecks = 400;

}  // namespace

FaultShaper::FaultShaper(Connection& queue, const LinkFaults& faults)
    : queue_(queue), faults_(&faults), end_(faults.ByteEnd()) {
    random_.seed(static_cast<std::minstd_rand::result_type>(queue.Id() + 1));
}

// A pending wake would reach a shaper that is gone.
FaultShaper::~FaultShaper() {
    queue_.OwnReactor().Forget(this);
}

void FaultShaper::Set(const LinkFaults& faults) {
    faults_ = &faults;
    end_ = faults.ByteEnd();
    sent_ = 0;
    limitReached_ = false;
    limitWatches_ = 0;
    for (std::uint64_t* timer : {&timer_, &limitTimer_}) {
        if (*timer != 0) {
            queue_.OwnReactor().StopTimer(*timer);
            *timer = 0;
        }
    }
}

// The block's lines and its receivers' bookkeeping come first, its sending on a timer after.
std::shared_ptr<const DataBlock> FaultShaper::Admit(const std::shared_ptr<const DataBlock>& block,
                                                    Clock::time_point* due) {
    const LinkFaults& faults = *faults_;
    const Clock::time_point now = queue_.OwnReactor().TimerNow();
    int delay = faults.delay;
    if (faults.jitter > 0) {
        delay += std::uniform_int_distribution<int>(-faults.jitter, faults.jitter)(random_);
    }
    // A block never overtakes the one before it, whatever its jitter.
    *due = std::max(now + std::chrono::milliseconds(std::max(delay, 0)), lastDue_);
    lastDue_ = *due;
    return faults.flip > 0 ? Flipped(block) : block;
}

void FaultShaper::Started(Clock::time_point due) {
    if (!limitReached_) WakeAt(due);
}

void FaultShaper::Resume() {
    WakeAt(queue_.OwnReactor().TimerNow());
}

void FaultShaper::Idle() {
    if (timer_ != 0) {
        queue_.OwnReactor().StopTimer(timer_);
        timer_ = 0;
    }
}

std::shared_ptr<const DataBlock> FaultShaper::Flipped(
    const std::shared_ptr<const DataBlock>& block) {
    const std::size_t length = block->Length();
    if (length == 0 || !(std::uniform_real_distribution<double>(0, 1)(random_) < faults_->flip)) {
        return block;
    }
    auto bytes = std::make_unique_for_overwrite<unsigned char[]>(length);
    std::memcpy(bytes.get(), block->Bytes(), length);
    const std::size_t bit = std::uniform_int_distribution<std::size_t>(0, length * 8 - 1)(random_);
    bytes[bit / 8] ^= static_cast<unsigned char>(1U << (bit % 8));
    return std::make_shared<const DataBlock>(std::move(bytes), length, block->Style());
}

void FaultShaper::WakeAt(Clock::time_point when) {
    Reactor& reactor = queue_.OwnReactor();
    Idle();
    // Due already (a delay of 0, a rate with room): after the work under way, so the block's
    // lines still come first, but without arming the timer and waiting for it.
    if (when <= reactor.TimerNow()) {
        if (!wakePosted_) {
            wakePosted_ = true;
            reactor.Post(this, [this] {
                wakePosted_ = false;
                OnTimer();
            });
        }
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(when - reactor.TimerNow(), Clock::duration::zero()));
    timer_ = reactor.StartTimer(wait, this, [this] { OnTimer(); });
}

void FaultShaper::OnTimer() {
    timer_ = 0;
    if (!queue_.output_.empty()) {
        Send();
    }
}

// The kept blocks in order, each not before its due time, in sends no larger and no closer
// together than the rate and the slices allow.
void FaultShaper::Send() {
    auto& output = queue_.output_;
    while (!output.empty() && !limitReached_ && !faults_->hang) {
        const LinkFaults& faults = *faults_;
        Connection::Pending& front = output.front();
        const Clock::time_point now = queue_.OwnReactor().TimerNow();
        const Clock::time_point at = std::max(front.due, nextSendAt_);
        if (at > now) {
            WakeAt(at);
            return;
        }
        const std::shared_ptr<const DataBlock> block = front.block;
        std::size_t chunk = block->Length() - front.sent;
        if (faults.slice > 0) {
            chunk = std::min(chunk, static_cast<std::size_t>(faults.slice));
        }
        // A datagram goes whole under a rate (the pause after it is its length's) and under
        // a byte count (the one that reaches the count is the last); only SLICE cuts one.
        const bool whole = queue_.Datagrams();
        if (faults.rate > 0 && !whole) {
            chunk =
                std::min(chunk, static_cast<std::size_t>(std::max(1, faults.rate / kRateSteps)));
        }
        const std::int64_t limit = end_.count;
        if (limit > 0 && !whole) {
            chunk = std::min(chunk, static_cast<std::size_t>(limit - sent_));
        }
        const int taken = queue_.SendFront(chunk);
        if (taken < 0) {
            return;
        }
        if (limit > 0) {
            sent_ += taken;
        }
        std::chrono::microseconds pause{0};
        if (faults.slice > 0) {
            pause = std::chrono::milliseconds(faults.sliceGap);
        }
        if (faults.rate > 0) {
            pause = std::max(pause, std::chrono::microseconds(static_cast<std::int64_t>(taken) *
                                                              1000000 / faults.rate));
        }
        nextSendAt_ = now + pause;
        if (static_cast<std::size_t>(taken) < chunk) {
            queue_.Transport().SetWriting(true);  // the rest when the peer's system takes more
            return;
        }
        queue_.Transport().SetWriting(false);
        limitReached_ = limit > 0 && sent_ >= limit;
        if (front.sent == block->Length() && queue_.PopSentFront() && !limitReached_) {
            return;
        }
        if (limitReached_) {
            WatchLimit();
            return;
        }
    }
}

void FaultShaper::WatchLimit() {
    limitTimer_ = 0;
    const int unacknowledged = queue_.Transport().UnacknowledgedBytes();
    if (unacknowledged > 0 && ++limitWatches_ < kAckChecks) {
        limitTimer_ = queue_.OwnReactor().StartTimer(kAckCheck, this, [this] { WatchLimit(); });
        if (limitTimer_ != 0) return;
    }
    if (queue_.Events() != nullptr) queue_.Events()->OnFaultLimit(queue_, end_.reset);
}

}  // namespace kavrel
