#pragma once
// What plugs into the relay's core, and in what order the core calls it. A feature adds its
// hook here: a member and its place in Register's list.

#include <vector>

#include "relay/AnswerHook.h"
#include "relay/CaptureHook.h"
#include "relay/DecodeHook.h"
#include "relay/FaultHook.h"
#include "relay/FramingHook.h"
#include "relay/ModbusGatewayExchange.h"
#include "relay/QueueHook.h"
#include "relay/RelayCore.h"
#include "relay/ReplayHook.h"
#include "relay/ReplyPairingHook.h"
#include "relay/ReplyTimeHook.h"
#include "relay/TrafficHook.h"
#include "relay/TypedSends.h"

namespace kavrel {

struct RelayFeatures {
    explicit RelayFeatures(RelayCore& core)
        : typed(core),
          answers(core, typed),
          replay(core, typed),
          faults(core),
          framing(core),
          pairing(core),
          decode(core),
          queue(core, gateway) {}

    // The hooks in the order the core calls them: a block's reply time is known before
    // anything logs it; the capture sees every read; the hooks after the framing hear a
    // framed channel's messages rather than its reads, each reply paired with its request and
    // then decoded (so that its rt= is its request's); a replay's channel hears
    // what its connections send before any rule does.
    std::vector<TrafficHook*> Register();

    TypedSends typed;
    AnswerHook answers;
    ReplayHook replay;
    FaultHook faults;
    CaptureHook capture;
    ReplyTimeHook replyTimes;
    FramingHook framing;
    ReplyPairingHook pairing;
    DecodeHook decode;
    ModbusGatewayExchange gateway;
    QueueHook queue;
};

}  // namespace kavrel
