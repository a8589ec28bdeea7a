#pragma once
// The capture beside the log: every connection's opening, the bytes each way, the end of
// each direction and the close, handed to a TrafficSink (null: none). It only reads.

#include "log/TrafficSink.h"
#include "relay/TrafficHook.h"

namespace kavrel {

class CaptureHook final : public TrafficHook {
  public:
    // What the capture shows for a serial channel's connection: one TCP conversation from
    // the relay at 127.0.0.1 to the device at 127.0.0.2, both at port kSerialCapturePort +
    // the channel's number, whatever the device and its speed.
    static constexpr int kSerialCapturePort = 49000;

    void SetSink(TrafficSink* sink) { sink_ = sink; }

    void OnOpened(Connection& connection, bool accepted) override;
    Verdict OnBlock(Connection& source, const std::shared_ptr<const DataBlock>& block,
                    LineFacts& facts) override;
    void OnStreamEnded(Connection& connection, bool sending) override;
    void OnWritten(Connection& receiver, const unsigned char* bytes, std::size_t length) override;
    void OnClosed(Connection& connection, const ConnectionEnding& ending) override;

  private:
    TrafficSink* sink_ = nullptr;
};

}  // namespace kavrel
