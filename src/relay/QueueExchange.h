#pragma once
// What the queue (relay/QueueHook.h) asks of a conversion between its clients' requests and
// the device's messages, such as a Modbus/TCP ↔ RTU gateway's: the request as the device
// takes it, whether a reply will come, the reply as its asker takes it, and what the asker
// gets when the device cannot give one. Without a conversion the queue relays both as they
// are and answers nothing itself.

#include <memory>
#include <string_view>

#include "log/DataBlock.h"

namespace kavrel {

struct RunSettings;

class QueueExchange {
  public:
    // Whether it converts in a run with these settings.
    virtual bool Converts(const RunSettings& run) const = 0;
    // The request as the device takes it; null when it is none (the queue drops it with the
    // line `*why`).
    virtual std::shared_ptr<const DataBlock> ToDevice(const DataBlock& request, DisplayStyle style,
                                                      std::string_view* why) const = 0;
    // Whether the device answers the request at all (a broadcast: no).
    virtual bool AwaitsReply(const DataBlock& request) const = 0;
    // The device's reply to `request` as its asker takes it; null when it is not a good
    // one (dropped with the line `*why`; the request may go again).
    virtual std::shared_ptr<const DataBlock> ToAsker(const DataBlock& request,
                                                     const DataBlock& reply, DisplayStyle style,
                                                     std::string_view* why) const = 0;
    // What the asker of `request` gets when no reply came (`unreachable` false) or the device
    // cannot be reached.
    virtual std::shared_ptr<const DataBlock> Failure(const DataBlock& request, bool unreachable,
                                                     DisplayStyle style) const = 0;

  protected:
    ~QueueExchange() = default;
};

}  // namespace kavrel
