// The queue before a device that serves one request at a time. A request is logged as
// received when it comes and as sent when it goes to the device; a reply as received from
// the device and as sent to its asker. Under a conversion, each line shows the form it
// concerns: the client's request and reply as the client has them, the device's as it does.

#include "relay/QueueHook.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "log/LogCatalogue.h"
#include "relay/ConnectionSlots.h"

namespace kavrel {
namespace {

// After a broadcast the devices act on it and answer nothing: the next request waits out
// the turnaround that the Modbus serial line guide gives them (100 ms at least), within
// REPLYTIMEOUT.
constexpr std::int32_t kBroadcastTurnaroundMs = 100;
// A gateway's request goes to the device only with at least this much of its time left (half
// of REPLYTIMEOUT if that is less): the same turnaround, less than which leaves a device no
// time to answer. Its asker has 0x0B instead, rather than a send that can only time out.
constexpr std::chrono::milliseconds kLeastWait{100};

std::chrono::milliseconds Ceil(std::chrono::steady_clock::duration time) {
    return std::chrono::ceil<std::chrono::milliseconds>(time);
}

}  // namespace

QueueHook::~QueueHook() {
    core_.Loop().Forget(this);
}

bool QueueHook::HearsBlocks(const RunSettings& run) const {
    return run.queue;
}

// A device that comes (again) takes the next request.
void QueueHook::OnOpened(Connection& connection, bool /*accepted*/) {
    if (!core_.Run().queue || connection.Channel() != 2) return;
    SendNext();
}

TrafficHook::Verdict QueueHook::OnBlock(Connection& source,
                                        const std::shared_ptr<const DataBlock>& block,
                                        LineFacts& facts) {
    if (!core_.Run().queue) return Verdict::Pass;
    if (source.Channel() == 2) {
        OnReply(source, block, facts);
        return Verdict::Consume;
    }
    core_.LogReceivedOnly(source, block, facts);
    Request request{block, block};
    const QueueExchange* exchange = Exchange();
    if (exchange != nullptr) {
        std::string_view why;
        request.toDevice = exchange->ToDevice(*block, core_.BlockStyle(), &why);
        if (request.toDevice == nullptr) {
            ++core_.Totals(1).sendErrors;
            core_.LogAbout(LogEntry::SendError, 1, source, why);
            return Verdict::Consume;
        }
        // A gateway answers at once what it cannot pass on, rather than keep its asker waiting.
        if (Device() == nullptr) {
            Answer(source.Id(), request, true);
            return Verdict::Consume;
        }
        if (exchange->AwaitsReply(*block)) {
            request.deadline =
                core_.Loop().TimerNow() +
                std::chrono::milliseconds(core_.Run().replyTimeoutMs) * (1 + core_.Run().retries);
        }
    }
    std::deque<Request>& queue = queues_[source.Id()];
    if (queue.size() >= static_cast<std::size_t>(core_.Run().queueLimit)) {
        ++core_.Totals(1).sendErrors;
        ++core_.Totals(1).requestsDropped;
        core_.LogAbout(LogEntry::SendError, 1, source, kQueueFullText);
        return Verdict::Consume;
    }
    ++core_.Totals(1).requestsQueued;
    if (queue.empty()) turns_.push_back(source.Id());
    queue.push_back(std::move(request));
    SendNext();
    return Verdict::Consume;
}

std::size_t QueueHook::Waiting(std::uint64_t client) const {
    const auto found = queues_.find(client);
    return found != queues_.end() ? found->second.size() : 0;
}

const QueueExchange* QueueHook::Exchange() const {
    return exchange_.Converts(core_.Run()) ? &exchange_ : nullptr;
}

void QueueHook::Answer(std::uint64_t askerId, const Request& request, bool unreachable) {
    Connection* asker = core_.FindOpen(1, askerId);
    const QueueExchange* exchange = Exchange();
    if (asker == nullptr || exchange == nullptr) return;
    const LogBatch batch(core_.Lines());
    if (unreachable) {
        ++core_.Totals(1).sendErrors;
        core_.LogAbout(LogEntry::SendError, 1, *asker, kGatewayUnreachableText);
    }
    if (!SendTo(*asker, exchange->Failure(*request.asked, unreachable, core_.BlockStyle()),
                nullptr)) {
        if (Connection* gone = core_.FindOpen(1, askerId)) {
            core_.Lose(*gone, ConnectionEnding{.reset = true});
        }
    }
}

void QueueHook::AnswerAllUnreachable() {
    std::map<std::uint64_t, std::deque<Request>> queues;
    queues.swap(queues_);
    turns_.clear();
    for (const auto& [askerId, queue] : queues) {
        for (const Request& request : queue) Answer(askerId, request, true);
    }
}

void QueueHook::AnswerExpired(std::uint64_t askerId, const Request& request) {
    ++core_.Totals(1).requestsTimedOut;
    Connection* asker = core_.FindOpen(1, askerId);
    if (asker == nullptr) return;
    const LogBatch batch(core_.Lines());
    ++core_.Totals(1).sendErrors;
    core_.LogAbout(LogEntry::SendError, 1, *asker, kGatewayExpiredText);
    Answer(askerId, request, false);
}

// Taken out of the queues first: an answer that fails closes its asker, whose close changes
// them.
void QueueHook::ExpireQueued() {
    const Clock::time_point now = core_.Loop().TimerNow();
    std::vector<std::pair<std::uint64_t, Request>> expired;
    for (auto found = queues_.begin(); found != queues_.end();) {
        std::deque<Request>& queue = found->second;
        // A client's requests came in order, so their times run out in order.
        while (!queue.empty() && queue.front().deadline <= now) {
            expired.emplace_back(found->first, std::move(queue.front()));
            queue.pop_front();
        }
        if (queue.empty()) {
            turns_.erase(std::remove(turns_.begin(), turns_.end(), found->first), turns_.end());
            found = queues_.erase(found);
        } else {
            ++found;
        }
    }
    for (const auto& [askerId, request] : expired) AnswerExpired(askerId, request);
}

void QueueHook::StartQueueTimer() {
    Clock::time_point earliest = Clock::time_point::max();
    for (const auto& [askerId, queue] : queues_) {
        if (!queue.empty()) earliest = std::min(earliest, queue.front().deadline);
    }
    if (earliest == queueTimerDue_) return;
    core_.Loop().StopTimer(queueTimer_);
    queueTimer_ = 0;
    queueTimerDue_ = earliest;
    if (earliest == Clock::time_point::max()) return;
    queueTimer_ = core_.Loop().StartTimer(Ceil(earliest - core_.Loop().TimerNow()), this, [this] {
        queueTimer_ = 0;
        queueTimerDue_ = Clock::time_point::max();
        ExpireQueued();
        StartQueueTimer();
    });
}

std::chrono::milliseconds QueueHook::LeastWait() const {
    return std::min(kLeastWait, std::chrono::milliseconds(core_.Run().replyTimeoutMs / 2));
}

bool QueueHook::HasTimeToSend(const Request& request) const {
    return request.deadline == Clock::time_point::max() ||
           request.deadline - core_.Loop().TimerNow() >= LeastWait();
}

std::chrono::milliseconds QueueHook::StartSendWait() {
    const std::chrono::milliseconds timeout(core_.Run().replyTimeoutMs);
    const Clock::time_point now = core_.Loop().TimerNow();
    deviceFree_ = now + timeout;
    if (request_.deadline == Clock::time_point::max()) return timeout;
    return std::min(timeout, Ceil(request_.deadline - now));
}

void QueueHook::StartReplyTimer(std::chrono::milliseconds wait) {
    core_.Loop().StopTimer(timer_);
    timer_ = core_.Loop().StartTimer(wait, this, [this] { OnNoReply(); });
}

void QueueHook::EndOutstanding() {
    core_.Loop().StopTimer(timer_);
    timer_ = 0;
    outstanding_ = false;
    broadcast_ = false;
    late_ = false;
    asker_ = 0;
    request_ = Request{};
    SendNext();
}

void QueueHook::Resend() {
    Connection* device = Device();
    if (device == nullptr) return;  // its close answers the request
    const std::uint64_t deviceId = device->Id();
    StartReplyTimer(StartSendWait());
    if (!SendTo(*device, request_.toDevice, nullptr)) {
        if (Connection* gone = core_.FindOpen(2, deviceId)) {
            core_.Lose(*gone, ConnectionEnding{.reset = true});
        }
    }
}

Connection* QueueHook::Device() {
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        Connection* connection = core_.At(2, slot);
        if (connection != nullptr && connection->Open()) return connection;
    }
    return nullptr;
}

// Round robin: the client whose turn it is sends its oldest request, and goes to the back
// of the turns while it has more.
void QueueHook::SendNext() {
    if (Exchange() != nullptr) ExpireQueued();
    while (!outstanding_ && !turns_.empty()) {
        Connection* device = Device();
        if (device == nullptr) {
            // The queue's requests wait for it; a gateway's are answered.
            if (Exchange() != nullptr) AnswerAllUnreachable();
            return;
        }
        const std::uint64_t asker = turns_.front();
        turns_.pop_front();
        const auto found = queues_.find(asker);
        if (found == queues_.end()) continue;
        std::deque<Request>& queue = found->second;
        const Request request = queue.front();
        queue.pop_front();
        if (queue.empty()) {
            queues_.erase(found);
        } else {
            turns_.push_back(asker);
        }
        if (!HasTimeToSend(request)) {
            AnswerExpired(asker, request);
            continue;
        }
        const std::uint64_t deviceId = device->Id();
        if (!SendTo(*device, request.toDevice, nullptr)) {
            if (Connection* gone = core_.FindOpen(2, deviceId)) {
                core_.Lose(*gone, ConnectionEnding{.reset = true});
            }
            Answer(asker, request, true);
            continue;
        }
        const QueueExchange* exchange = Exchange();
        broadcast_ = exchange != nullptr && !exchange->AwaitsReply(*request.asked);
        asker_ = broadcast_ ? 0 : asker;
        outstanding_ = true;
        request_ = request;
        retriesLeft_ = core_.Run().retries;
        const std::chrono::milliseconds wait = StartSendWait();
        StartReplyTimer(broadcast_ ? std::chrono::milliseconds(std::min(kBroadcastTurnaroundMs,
                                                                        core_.Run().replyTimeoutMs))
                                   : wait);
    }
    if (Exchange() != nullptr) StartQueueTimer();
}

// The device's next message answers the request outstanding; one that comes when none is
// (after its timeout, or unasked), or whose asker has left, is logged and goes nowhere.
void QueueHook::OnReply(Connection& device, const std::shared_ptr<const DataBlock>& block,
                        const LineFacts& facts) {
    const LogBatch batch(core_.Lines());
    core_.LogReceivedOnly(device, block, facts);
    if (!outstanding_ || broadcast_ || late_) {
        ++core_.Totals(2).sendErrors;
        core_.LogAbout(LogEntry::SendError, 2, device, kReplyUnaskedText);
        // The late reply was the device's answer: the line is free again.
        if (late_) EndOutstanding();
        return;
    }
    std::shared_ptr<const DataBlock> reply = block;
    if (const QueueExchange* exchange = Exchange()) {
        std::string_view why;
        reply = exchange->ToAsker(*request_.asked, *block, core_.BlockStyle(), &why);
        if (reply == nullptr) {
            ++core_.Totals(2).sendErrors;
            core_.LogAbout(LogEntry::SendError, 2, device, why);
            if (retriesLeft_ > 0 && HasTimeToSend(request_)) {
                --retriesLeft_;
                Resend();
                return;
            }
        }
    }
    Connection* asker = core_.FindOpen(1, asker_);
    const std::uint64_t askerId = asker_;
    const Request request = std::move(request_);
    request_ = Request{};
    core_.Loop().StopTimer(timer_);
    timer_ = 0;
    outstanding_ = false;
    asker_ = 0;
    if (asker == nullptr) {
        ++core_.Totals(2).sendErrors;
        core_.LogAbout(LogEntry::SendError, 2, device, kReplyAskerGoneText);
    } else if (reply == nullptr) {
        Answer(askerId, request, false);  // no good reply came: as if none had
    } else {
        if (!SendTo(*asker, reply, facts.at)) {
            if (Connection* gone = core_.FindOpen(1, askerId)) {
                core_.Lose(*gone, ConnectionEnding{.reset = true});
            }
        }
    }
    SendNext();
}

void QueueHook::OnNoReply() {
    timer_ = 0;
    if (!outstanding_) return;
    if (broadcast_ || late_) {
        EndOutstanding();
        return;
    }
    const bool again = retriesLeft_ > 0 && Device() != nullptr && HasTimeToSend(request_);
    const std::string_view text = again ? kNoReplyRetryText : kNoReplyText;
    const std::uint64_t askerId = asker_;
    {
        const LogBatch batch(core_.Lines());
        if (Connection* asker = core_.FindOpen(1, askerId)) {
            ++core_.Totals(1).sendErrors;
            core_.LogAbout(LogEntry::SendError, 1, *asker, text);
        } else if (Connection* device = Device()) {
            ++core_.Totals(2).sendErrors;
            core_.LogAbout(LogEntry::SendError, 2, *device, text);
        }
    }
    if (again) {
        --retriesLeft_;
        Resend();
        return;
    }
    ++core_.Totals(1).requestsTimedOut;
    asker_ = 0;
    const Request request = std::move(request_);
    request_ = Request{};
    // Its asker's time ran out before the device's REPLYTIMEOUT: the device keeps the rest of
    // it, so that a reply it gives late is not taken for the next request's.
    const Clock::duration rest = deviceFree_ - core_.Loop().TimerNow();
    late_ = rest >= std::chrono::milliseconds(1);
    Answer(askerId, request, false);
    if (late_) {
        StartReplyTimer(Ceil(rest));
        return;
    }
    outstanding_ = false;
    SendNext();
}

bool QueueHook::SendTo(Connection& receiver, const std::shared_ptr<const DataBlock>& block,
                       const LineTime* at) {
    const int n = receiver.Channel();
    switch (receiver.Offer(block)) {
        case Connection::Offered::Sent:
            core_.LogSendResult(n, receiver, block, 0, at);
            return true;
        case Connection::Offered::Held:
            return true;  // its Sent line once the last byte is out
        case Connection::Offered::Failed:
            core_.LogSendResult(n, receiver, block, receiver.LastError(), at);
            return receiver.Datagrams();
    }
    return false;
}

// A client that leaves takes its requests with it; a device that leaves answers nothing
// more of the request it had.
void QueueHook::OnClosing(Connection& connection) {
    if (!core_.Run().queue) return;
    if (connection.Channel() == 1) {
        const auto found = queues_.find(connection.Id());
        if (found == queues_.end()) return;
        const std::size_t dropped = found->second.size();
        core_.Totals(1).requestsDropped += dropped;
        queues_.erase(found);
        turns_.erase(std::remove(turns_.begin(), turns_.end(), connection.Id()), turns_.end());
        ++core_.Totals(1).sendErrors;
        core_.LogAbout(LogEntry::SendError, 1, connection, QueuedRequestsDroppedText(dropped));
        return;
    }
    if (Device() != &connection) return;
    if (outstanding_ && late_) {
        // Its asker has had its answer.
        core_.Loop().StopTimer(timer_);
        timer_ = 0;
        outstanding_ = false;
        late_ = false;
        request_ = Request{};
    } else if (outstanding_) {
        core_.Loop().StopTimer(timer_);
        timer_ = 0;
        outstanding_ = false;
        broadcast_ = false;
        ++core_.Totals(1).requestsTimedOut;
        const std::uint64_t askerId = asker_;
        asker_ = 0;
        const Request request = std::move(request_);
        request_ = Request{};
        if (Exchange() != nullptr) {
            Answer(askerId, request, true);
        } else if (Connection* asker = core_.FindOpen(1, askerId)) {
            ++core_.Totals(1).sendErrors;
            core_.LogAbout(LogEntry::SendError, 1, *asker, kNoReplyText);
        }
    }
    // A gateway's device is gone: what waits for it is answered now.
    if (Exchange() != nullptr) AnswerAllUnreachable();
}

}  // namespace kavrel
