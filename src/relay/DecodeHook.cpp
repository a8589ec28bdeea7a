#include "relay/DecodeHook.h"

#include <cstdio>

#include "traffic/MessageFraming.h"
#include "traffic/ModbusDecode.h"

namespace kavrel {

bool DecodeHook::HearsBlocks(const RunSettings& run) const {
    return run.Of(1).decodeModbus || run.Of(2).decodeModbus;
}

// A server channel's peers are Modbus clients: what they send is read as a request where a
// request and a reply look alike. A reply's reply time (facts.reply, from the last block sent
// to the connection) follows its fields.
TrafficHook::Verdict DecodeHook::OnBlock(Connection& source,
                                         const std::shared_ptr<const DataBlock>& block,
                                         LineFacts& facts) {
    const ChannelRun& channel = core_.Run().Of(source.Channel());
    if (!channel.decodeModbus) return Verdict::Pass;
    const ModbusSummary summary = SummariseModbus(block->Bytes(), block->Length(),
                                                  channel.framing.kind == Framing::Kind::ModbusTcp,
                                                  channel.server && !channel.serial);
    summary_ = summary.text;
    if (summary.reply && facts.reply >= 0) {
        char rt[32];
        std::snprintf(rt, sizeof rt, " rt=%.3f", static_cast<double>(facts.reply) / 1e6);
        summary_ += rt;
    }
    facts.decoded = &summary_;
    return Verdict::Pass;
}

}  // namespace kavrel
