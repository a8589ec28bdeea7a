#pragma once
// [RELAY] GATEWAY=MODBUS: channel 1's clients speak Modbus/TCP, the device on channel 2
// Modbus RTU (traffic/ModbusGateway.h); the queue serves them one request at a time.

#include "relay/QueueExchange.h"

namespace kavrel {

class ModbusGatewayExchange final : public QueueExchange {
  public:
    bool Converts(const RunSettings& run) const override;
    std::shared_ptr<const DataBlock> ToDevice(const DataBlock& request, DisplayStyle style,
                                              std::string_view* why) const override;
    bool AwaitsReply(const DataBlock& request) const override;
    std::shared_ptr<const DataBlock> ToAsker(const DataBlock& request, const DataBlock& reply,
                                             DisplayStyle style,
                                             std::string_view* why) const override;
    std::shared_ptr<const DataBlock> Failure(const DataBlock& request, bool unreachable,
                                             DisplayStyle style) const override;
};

}  // namespace kavrel
