#include "relay/CaptureHook.h"

namespace kavrel {

void CaptureHook::OnOpened(Connection& connection, bool accepted) {
    if (sink_ == nullptr) return;
    if (connection.IsDevice()) {
        const int port = kSerialCapturePort + connection.Channel();
        sink_->Opened(connection.Id(), connection.Channel(),
                      SocketAddress::FromNumeric("127.0.0.2", port),
                      SocketAddress::FromNumeric("127.0.0.1", port), false);
        return;
    }
    if (connection.Datagrams()) {
        sink_->OpenedDatagrams(connection.Id(), connection.Channel(), connection.Peer(),
                               connection.Transport().Local(), accepted);
        return;
    }
    sink_->Opened(connection.Id(), connection.Channel(), connection.Peer(),
                  connection.Transport().Local(), accepted);
}

// The block's moment is that of its lines, when the relay reads the clock once per block.
TrafficHook::Verdict CaptureHook::OnBlock(Connection& source,
                                          const std::shared_ptr<const DataBlock>& block,
                                          LineFacts& facts) {
    if (sink_ != nullptr) {
        if (facts.at != nullptr) {
            sink_->ReceivedAt(source.Id(), block->Bytes(), block->Length(), *facts.at);
        } else {
            sink_->Received(source.Id(), block->Bytes(), block->Length());
        }
    }
    return Verdict::Pass;
}

void CaptureHook::OnStreamEnded(Connection& connection, bool sending) {
    if (sink_ == nullptr) return;
    if (sending) {
        sink_->SendingEnded(connection.Id());
    } else {
        sink_->ReceivingEnded(connection.Id());
    }
}

void CaptureHook::OnWritten(Connection& receiver, const unsigned char* bytes, std::size_t length) {
    if (sink_ != nullptr) sink_->Sent(receiver.Id(), bytes, length);
}

void CaptureHook::OnClosed(Connection& connection, const ConnectionEnding& ending) {
    if (sink_ != nullptr) sink_->Closed(connection.Id(), ending.reset);
}

}  // namespace kavrel
