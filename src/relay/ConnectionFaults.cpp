// A connection's output under faults: every block waits in the output queue and goes on the
// reactor's timers, never by waiting: its delay, the rate's and the slices' pace, a hang,
// and a byte count after which the connection is closed or reset.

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

void Connection::SetFaults(const LinkFaults* faults) {
    const bool wasFaulty = faults_ != nullptr;
    faults_ = faults != nullptr && faults->OnOutput() ? faults : nullptr;
    faultSent_ = 0;
    limitReached_ = false;
    limitWatches_ = 0;
    for (std::uint64_t* timer : {&faultTimer_, &limitTimer_}) {
        if (*timer != 0) {
            OwnReactor().StopTimer(*timer);
            *timer = 0;
        }
    }
    if (faults_ == nullptr) {
        // Back on the plain path: what is held goes as the peer's system takes it.
        if (wasFaulty && !output_.empty()) {
            SetWriting(true);
            if (sendLimit_.count() > 0) StartSendLimitPeriod();
        }
        return;
    }
    if (!wasFaulty) {
        nextSendAt_ = Clock::time_point{};
        lastDue_ = Clock::time_point{};
        random_.seed(static_cast<std::minstd_rand::result_type>(Id() + 1));
    }
    if (sendLimitTimer_ != 0) {
        OwnReactor().StopTimer(sendLimitTimer_);
        sendLimitTimer_ = 0;
    }
    if (!output_.empty()) {
        WakeAt(OwnReactor().TimerNow());
    }
}

// Always held: the block's lines and its receivers' bookkeeping come first, its sending on
// a timer after.
Connection::Offered Connection::OfferFaulty(const std::shared_ptr<const DataBlock>& block) {
    const LinkFaults& faults = *faults_;
    const Clock::time_point now = OwnReactor().TimerNow();
    int delay = faults.delay;
    if (faults.jitter > 0) {
        delay += std::uniform_int_distribution<int>(-faults.jitter, faults.jitter)(random_);
    }
    // A block never overtakes the one before it, whatever its jitter.
    const Clock::time_point due =
        std::max(now + std::chrono::milliseconds(std::max(delay, 0)), lastDue_);
    lastDue_ = due;
    const bool wasEmpty = output_.empty();
    output_.push_back(Pending{faults.flip > 0 ? Flipped(block) : block, 0, due});
    counters.bytesWaiting += block->Length();
    if (wasEmpty) {
        counters.waitingSince = CounterClock::now();
        if (Events() != nullptr) Events()->OnHolding(*this);
        if (!limitReached_) WakeAt(due);
    }
    return Offered::Held;
}

std::shared_ptr<const DataBlock> Connection::Flipped(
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

std::int64_t Connection::FaultLimit() const {
    const std::int64_t close = faults_->closeAfter;
    const std::int64_t reset = faults_->resetAfter;
    if (close > 0 && reset > 0) return std::min(close, reset);
    return std::max(close, reset);
}

void Connection::WakeAt(Clock::time_point when) {
    if (faultTimer_ != 0) {
        OwnReactor().StopTimer(faultTimer_);
        faultTimer_ = 0;
    }
    // Due already (a delay of 0, a rate with room): after the work under way, so the block's
    // lines still come first, but without arming the timer and waiting for it.
    if (when <= OwnReactor().TimerNow()) {
        if (!wakePosted_) {
            wakePosted_ = true;
            OwnReactor().Post(this, [this] {
                wakePosted_ = false;
                OnFaultTimer();
            });
        }
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(when - OwnReactor().TimerNow(), Clock::duration::zero()));
    faultTimer_ = OwnReactor().StartTimer(wait, this, [this] { OnFaultTimer(); });
}

void Connection::OnFaultTimer() {
    faultTimer_ = 0;
    if (faults_ != nullptr && !output_.empty()) {
        SendFaulty();
    }
}

// The kept blocks in order, each not before its due time, in sends no larger and no closer
// together than the rate and the slices allow.
void Connection::SendFaulty() {
    while (!output_.empty() && !limitReached_ && !faults_->hang) {
        const LinkFaults& faults = *faults_;
        Pending& front = output_.front();
        const Clock::time_point now = OwnReactor().TimerNow();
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
        if (faults.rate > 0) {
            chunk =
                std::min(chunk, static_cast<std::size_t>(std::max(1, faults.rate / kRateSteps)));
        }
        const std::int64_t limit = FaultLimit();
        if (limit > 0) {
            chunk = std::min(chunk, static_cast<std::size_t>(limit - faultSent_));
        }
        const int taken = SendFront(chunk);
        if (taken < 0) {
            return;
        }
        if (limit > 0) {
            faultSent_ += taken;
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
            SetWriting(true);  // the rest when the peer's system takes more
            return;
        }
        SetWriting(false);
        limitReached_ = limit > 0 && faultSent_ >= limit;
        if (front.sent == block->Length() && PopSentFront() && !limitReached_) {
            return;
        }
        if (limitReached_) {
            WatchFaultLimit();
            return;
        }
    }
}

void Connection::WatchFaultLimit() {
    limitTimer_ = 0;
    if (faults_ == nullptr) {
        return;
    }
    const int unacknowledged = UnacknowledgedBytes();
    if (unacknowledged > 0 && ++limitWatches_ < kAckChecks) {
        limitTimer_ = OwnReactor().StartTimer(kAckCheck, this, [this] { WatchFaultLimit(); });
        if (limitTimer_ != 0) return;
    }
    const bool reset = faults_->resetAfter > 0 &&
                       (faults_->closeAfter == 0 || faults_->resetAfter <= faults_->closeAfter);
    if (Events() != nullptr) Events()->OnFaultLimit(*this, reset);
}

}  // namespace kavrel
