// The queue before a device that serves one request at a time. A request is logged as
// received when it comes and as sent when it goes to the device; a reply as received from
// the device and as sent to its asker.

#include "relay/QueueHook.h"

#include <algorithm>

#include "log/LogCatalogue.h"
#include "relay/ConnectionSlots.h"

namespace kavrel {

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
    std::deque<std::shared_ptr<const DataBlock>>& queue = queues_[source.Id()];
    if (queue.size() >= static_cast<std::size_t>(core_.Run().queueLimit)) {
        ++core_.Totals(1).sendErrors;
        ++core_.Totals(1).requestsDropped;
        core_.LogAbout(LogEntry::SendError, 1, source, kQueueFullText);
        return Verdict::Consume;
    }
    ++core_.Totals(1).requestsQueued;
    if (queue.empty()) turns_.push_back(source.Id());
    queue.push_back(block);
    SendNext();
    return Verdict::Consume;
}

std::size_t QueueHook::Waiting(std::uint64_t client) const {
    const auto found = queues_.find(client);
    return found != queues_.end() ? found->second.size() : 0;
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
    while (!outstanding_ && !turns_.empty()) {
        Connection* device = Device();
        if (device == nullptr) return;  // the requests wait for it
        const std::uint64_t asker = turns_.front();
        turns_.pop_front();
        const auto found = queues_.find(asker);
        if (found == queues_.end()) continue;
        std::deque<std::shared_ptr<const DataBlock>>& queue = found->second;
        const std::shared_ptr<const DataBlock> request = queue.front();
        queue.pop_front();
        if (queue.empty()) {
            queues_.erase(found);
        } else {
            turns_.push_back(asker);
        }
        const std::uint64_t deviceId = device->Id();
        if (!SendTo(*device, request, nullptr)) {
            if (Connection* gone = core_.FindOpen(2, deviceId)) {
                core_.Lose(*gone, ConnectionEnding{.reset = true});
            }
            continue;
        }
        asker_ = asker;
        outstanding_ = true;
        timer_ = core_.Loop().StartTimer(std::chrono::milliseconds(core_.Run().replyTimeoutMs),
                                         this, [this] { OnNoReply(); });
    }
}

// The device's next message answers the request outstanding; one that comes when none is
// (after its timeout, or unasked), or whose asker has left, is logged and goes nowhere.
void QueueHook::OnReply(Connection& device, const std::shared_ptr<const DataBlock>& block,
                        const LineFacts& facts) {
    const LogBatch batch(core_.Lines());
    core_.LogReceivedOnly(device, block, facts);
    Connection* asker = outstanding_ ? core_.FindOpen(1, asker_) : nullptr;
    if (!outstanding_) {
        ++core_.Totals(2).sendErrors;
        core_.LogAbout(LogEntry::SendError, 2, device, kReplyUnaskedText);
        return;
    }
    core_.Loop().StopTimer(timer_);
    timer_ = 0;
    outstanding_ = false;
    asker_ = 0;
    if (asker == nullptr) {
        ++core_.Totals(2).sendErrors;
        core_.LogAbout(LogEntry::SendError, 2, device, kReplyAskerGoneText);
    } else {
        const std::uint64_t askerId = asker->Id();
        if (!SendTo(*asker, block, facts.at)) {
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
    outstanding_ = false;
    ++core_.Totals(1).requestsTimedOut;
    const std::uint64_t askerId = asker_;
    asker_ = 0;
    {
        const LogBatch batch(core_.Lines());
        if (Connection* asker = core_.FindOpen(1, askerId)) {
            ++core_.Totals(1).sendErrors;
            core_.LogAbout(LogEntry::SendError, 1, *asker, kNoReplyText);
        } else if (Connection* device = Device()) {
            ++core_.Totals(2).sendErrors;
            core_.LogAbout(LogEntry::SendError, 2, *device, kNoReplyText);
        }
    }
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
    if (!outstanding_ || Device() != &connection) return;
    core_.Loop().StopTimer(timer_);
    timer_ = 0;
    outstanding_ = false;
    ++core_.Totals(1).requestsTimedOut;
    const std::uint64_t askerId = asker_;
    asker_ = 0;
    if (Connection* asker = core_.FindOpen(1, askerId)) {
        ++core_.Totals(1).sendErrors;
        core_.LogAbout(LogEntry::SendError, 1, *asker, kNoReplyText);
    }
}

}  // namespace kavrel
