// The user's own actions on the traffic: typed bytes to a channel or one connection, and
// closing one connection. The window and the service's control interface both come here.

#include <vector>

#include "log/LogCatalogue.h"
#include "relay/Relay.h"

namespace kavrel {

Connection* Relay::FindOpen(int n, std::uint64_t id) {
    Connection* connection = Find(n, id, nullptr);
    return connection != nullptr && connection->Open() ? connection : nullptr;
}

TypedOutcome Relay::SendTyped(const TypedTarget& target, std::string_view utf8,
                              const TypedForm& form) {
    const NotationBytes typed = ComposeTyped(utf8, form);
    if (!typed.Ok()) {
        TypedOutcome outcome;
        outcome.kind = TypedOutcome::Kind::Malformed;
        outcome.error = typed.error;
        return outcome;
    }
    return SendTypedBytes(target, typed.bytes.data(), typed.bytes.size());
}

// Every receiver is known before anything is sent, so a target that does not exist sends
// nothing. The block then goes as a relayed one does: offered to each receiver's output
// queue behind what it holds, its lines, and a receiver that failed closed after.
TypedOutcome Relay::SendTypedBytes(const TypedTarget& target, const unsigned char* bytes,
                                   std::size_t length) {
    return SendBlock(target, bytes, length, LogEntry::Typed, std::string_view());
}

// Typed bytes and automatic answers alike: `entry` and `trailing` make the first line.
TypedOutcome Relay::SendBlock(const TypedTarget& target, const unsigned char* bytes,
                              std::size_t length, LogEntry entry, std::string_view trailing) {
    TypedOutcome outcome;
    if (length == 0 || length > kLargestTypedBlock) {
        outcome.kind = TypedOutcome::Kind::Malformed;
        outcome.error = length == 0 ? NotationError{NotationFault::NothingToSend, 0, {}}
                                    : NotationError{NotationFault::TooLong, kLargestTypedBlock, {}};
        return outcome;
    }
    std::vector<Connection*> receivers;
    int n = target.channel;
    if (target.connection != 0) {
        Connection* found = nullptr;
        for (int channel : {1, 2}) {
            if ((n == 0 || n == channel) && found == nullptr) {
                found = FindOpen(channel, target.connection);
                if (found != nullptr) n = channel;
            }
        }
        if (found == nullptr) {
            outcome.kind = TypedOutcome::Kind::UnknownConnection;
            return outcome;
        }
        receivers.push_back(found);
    } else if (n == 1 || n == 2) {
        for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
            Connection* connection = GetChannel(n).connections.At(slot);
            if (connection != nullptr && connection->Open()) receivers.push_back(connection);
        }
    }
    if (receivers.empty()) {
        outcome.kind = TypedOutcome::Kind::NoReceiver;
        return outcome;
    }
    const auto block =
        std::make_shared<const DataBlock>(bytes, length, window_.Settings().BlockStyle());
    const LogBatch batch(log_);
    if (target.connection != 0) {
        FormatLogLine(line_, entry, n, receivers.front()->PeerText(),
                      PortField(n, *receivers.front()), trailing);
    } else {
        FormatLogLine(line_, entry, n, kAllConnectionsText, std::string_view(), trailing);
    }
    LogData(line_, block);
    std::vector<std::uint64_t> failed;
    for (Connection* receiver : receivers) {
        if (receiver->typedHeld) {
            ++GetChannel(n).counters.sendErrors;
            LogAbout(LogEntry::SendError, n, *receiver, kTypedStillWaitingText);
            ++outcome.refused;
            continue;
        }
        switch (receiver->Offer(block)) {
            case Connection::Offered::Sent:
                LogSendResult(n, *receiver, block, 0);
                ++outcome.receivers;
                break;
            case Connection::Offered::Held:
                receiver->typedHeld = block;  // its Sent line once the last byte is out
                ++outcome.receivers;
                break;
            case Connection::Offered::Failed:
                LogSendResult(n, *receiver, block, receiver->LastError());
                failed.push_back(receiver->Id());
                ++outcome.refused;
                break;
        }
    }
    // A receiver that cannot take bytes any more is closed as a relayed block's would be;
    // by id, since closing one end of a pair closes the other too.
    for (std::uint64_t id : failed) {
        int slot = -1;
        if (Find(n, id, &slot) != nullptr) ConnectionLost(n, slot, Ending{.reset = true});
    }
    outcome.kind = TypedOutcome::Kind::Sent;
    outcome.length = length;
    return outcome;
}

bool Relay::CloseById(std::uint64_t id) {
    for (int n : {1, 2}) {
        int slot = -1;
        const Connection* connection = Find(n, id, &slot);
        if (connection != nullptr && connection->Open()) {
            const LogBatch batch(log_);
            ConnectionLost(n, slot, Ending{});
            return true;
        }
    }
    return false;
}

}  // namespace kavrel
