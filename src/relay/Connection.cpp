#include "relay/Connection.h"

#include "platform/Reactor.h"
#include "relay/ConnectionEvents.h"

namespace kavrel {

Connection::~Connection() {
    OwnReactor().Forget(this);
}

void Connection::OnConnect(int error) {
    if (Events() != nullptr) Events()->OnConnected(*this, error);
}
void Connection::OnReceive() {
    if (Events() != nullptr) Events()->OnReadable(*this);
}
void Connection::OnClose(int error) {
    if (Events() != nullptr) Events()->OnPeerClosed(*this, error);
}
void Connection::OnEndOfStream() {
    if (Events() != nullptr) Events()->OnEndOfStream(*this);
}
void Connection::OnTlsReady(bool done) {
    if (Events() != nullptr) Events()->OnTlsReady(*this, done);
}

Connection::Offered Connection::Offer(const std::shared_ptr<const DataBlock>& block,
                                      bool together) {
    if (shaper_ != nullptr) {
        return OfferShaped(block);
    }
    if (!output_.empty()) {
        output_.push_back(Pending{block, 0});
        counters.bytesWaiting += block->Length();
        return Offered::Held;
    }
    const int length = static_cast<int>(block->Length());
    const int taken =
        together ? SendTogether(block->Bytes(), length) : socket_.Send(block->Bytes(), length);
    if (taken < 0) {
        return Offered::Failed;
    }
    written_ += static_cast<std::uint64_t>(taken);
    if (taken > 0 && Events() != nullptr) {
        Events()->OnWritten(*this, block->Bytes(), static_cast<std::size_t>(taken));
    }
    if (taken == length) {
        return Offered::Sent;
    }
    // TLS keeps the records it sealed and wants the same bytes offered again from where
    // the call stopped: the kept block and its offset are exactly that.
    output_.push_back(Pending{block, static_cast<std::size_t>(taken)});
    counters.bytesWaiting = block->Length() - static_cast<std::size_t>(taken);
    StartHolding();
    return Offered::Held;
}

int Connection::SendTogether(const unsigned char* bytes, int length) {
    if (!socket_.HoldsWrites()) return socket_.Send(bytes, length);
    const int taken = socket_.SendMore(bytes, length);
    unpushed_ = unpushed_ || taken > 0;
    return taken;
}

// Only a socket already broken refuses the push, and its next send or read says so.
void Connection::PushWrites() {
    if (!unpushed_) return;
    unpushed_ = false;
    socket_.PushWrites();
}

// Always held, as the shaper makes it and when it says.
Connection::Offered Connection::OfferShaped(const std::shared_ptr<const DataBlock>& block) {
    Clock::time_point due;
    std::shared_ptr<const DataBlock> shaped = shaper_->Admit(block, &due);
    const bool wasEmpty = output_.empty();
    output_.push_back(Pending{std::move(shaped), 0, due});
    counters.bytesWaiting += block->Length();
    if (wasEmpty) {
        counters.waitingSince = CounterClock::now();
        if (Events() != nullptr) Events()->OnHolding(*this);
        shaper_->Started(due);
    }
    return Offered::Held;
}

// A connection without faults on its output keeps the plain path.
void Connection::SetFaults(const LinkFaults* faults) {
    if (faults == nullptr || !faults->OnOutput()) {
        const bool wasShaped = shaper_ != nullptr;
        shaper_.reset();
        // Back on the plain path: what is held goes as the peer's system takes it.
        if (wasShaped && !output_.empty()) {
            socket_.SetWriting(true);
            if (sendLimit_.count() > 0) StartSendLimitPeriod();
        }
        return;
    }
    if (shaper_ != nullptr) {
        shaper_->Set(*faults);
    } else {
        shaper_ = std::make_unique<FaultShaper>(*this, *faults);
    }
    if (sendLimitTimer_ != 0) {
        OwnReactor().StopTimer(sendLimitTimer_);
        sendLimitTimer_ = 0;
    }
    if (!output_.empty()) {
        shaper_->Resume();
    }
}

void Connection::StartHolding() {
    counters.waitingSince = CounterClock::now();
    socket_.SetWriting(true);
    if (sendLimit_.count() > 0) {
        StartSendLimitPeriod();
    }
    if (Events() != nullptr) Events()->OnHolding(*this);
}

void Connection::StopHolding() {
    output_.clear();
    counters.bytesWaiting = 0;
    socket_.SetWriting(false);
    if (sendLimitTimer_ != 0) {
        OwnReactor().StopTimer(sendLimitTimer_);
        sendLimitTimer_ = 0;
    }
    if (shaper_ != nullptr) {
        shaper_->Idle();
    }
}

void Connection::OnWritable() {
    if (output_.empty()) {
        socket_.SetWriting(false);
        return;
    }
    if (shaper_ != nullptr) {
        shaper_->Send();
        return;
    }
    SendHeld();
}

// Offers up to `length` bytes of the front block to the system and counts what it took;
// -1 when the send failed, which is told (and may close this connection).
int Connection::SendFront(std::size_t length) {
    Pending& front = output_.front();
    const std::shared_ptr<const DataBlock> block = front.block;
    const int taken = socket_.Send(block->Bytes() + front.sent, static_cast<int>(length));
    if (taken < 0) {
        const int error = socket_.LastError();
        StopHolding();
        if (Events() != nullptr) {
            Events()->OnReleased(*this);
            Events()->OnSendFailed(*this, block, error);  // may close this connection
        }
        return -1;
    }
    written_ += static_cast<std::uint64_t>(taken);
    if (taken > 0 && Events() != nullptr) {
        Events()->OnWritten(*this, block->Bytes() + front.sent, static_cast<std::size_t>(taken));
    }
    front.sent += static_cast<std::size_t>(taken);
    counters.bytesWaiting -= static_cast<std::size_t>(taken);
    return taken;
}

// The kept blocks in order, as far as the peer's system takes them now. Each block that
// goes whole is told; the release comes once nothing is left.
void Connection::SendHeld() {
    while (!output_.empty()) {
        Pending& front = output_.front();
        const std::shared_ptr<const DataBlock> block = front.block;
        if (SendFront(block->Length() - front.sent) < 0) {
            return;
        }
        if (front.sent < block->Length()) {
            return;  // the rest when the peer's system takes more
        }
        if (PopSentFront()) {
            return;
        }
    }
}

// The front block went whole: it is told, and so is the release when it was the last.
bool Connection::PopSentFront() {
    const std::shared_ptr<const DataBlock> block = std::move(output_.front().block);
    output_.pop_front();
    const bool last = output_.empty();
    if (last) {
        StopHolding();
    }
    if (Events() != nullptr) {
        Events()->OnBlockSent(*this, block);
        if (last) {
            Events()->OnReleased(*this);
        }
    }
    return last;
}

bool Connection::DropOutput() {
    if (output_.empty()) {
        return false;
    }
    StopHolding();
    if (Events() != nullptr) Events()->OnReleased(*this);
    return true;
}

void Connection::StartSendLimitPeriod() {
    if (sendLimitTimer_ != 0) {
        OwnReactor().StopTimer(sendLimitTimer_);
    }
    periodWritten_ = written_;
    periodUnacknowledged_ = socket_.UnacknowledgedBytes();
    sendLimitTimer_ = OwnReactor().StartTimer(sendLimit_, this, [this] { OnSendLimitDue(); });
}

// A peer whose system took bytes, or acknowledged some, during the period is slow, not
// stalled: it gets another period.
void Connection::OnSendLimitDue() {
    sendLimitTimer_ = 0;
    if (output_.empty()) {
        return;
    }
    const int unacknowledged = socket_.UnacknowledgedBytes();
    const bool moved =
        written_ > periodWritten_ || (periodUnacknowledged_ >= 0 && unacknowledged >= 0 &&
                                      unacknowledged < periodUnacknowledged_);
    if (moved) {
        StartSendLimitPeriod();
        return;
    }
    if (Events() != nullptr) Events()->OnStalled(*this);
}

}  // namespace kavrel
