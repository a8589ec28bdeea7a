#include "relay/DecodeHook.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "log/DisplayEncoding.h"
#include "log/LogCatalogue.h"
#include "traffic/MessageFraming.h"
#include "traffic/ModbusDecode.h"

namespace kavrel {

bool DecodeHook::HearsBlocks(const RunSettings& run) const {
    for (int n : {1, 2}) {
        if (run.Of(n).decodeModbus || !run.Of(n).decodeLuaPath.empty()) return true;
    }
    return false;
}

// A decoder that cannot be loaded has its channel's OpenError line, naming a server channel as
// the core's own lines do; the channel opens undecoded.
void DecodeHook::TakeSettings() {
    constexpr const char* kServer = "SERVER";
    for (int n : {1, 2}) {
        lua_[n - 1].reset();
        const ChannelRun& channel = core_.Run().Of(n);
        if (channel.decodeLuaPath.empty()) continue;
        LuaDecoder::Fault fault;
        lua_[n - 1] = LuaDecoder::Load(
            channel.decodeLuaPath, std::filesystem::path(channel.decodeLuaPath).filename(), &fault);
        if (lua_[n - 1] != nullptr) continue;
        std::string line = FormatLogLine(
            LogEntry::OpenError, n, channel.server ? kServer : channel.address, channel.port,
            DecoderSwitchedOffText(channel.decodeLuaName, LuaFaultText(fault)));
        core_.Log(line);
    }
}

// A server channel's peers are Modbus clients: what they send is read as a request where a
// request and a reply look alike. A reply's reply time (facts.reply, from the last block sent
// to the connection) follows its fields.
TrafficHook::Verdict DecodeHook::OnBlock(Connection& source,
                                         const std::shared_ptr<const DataBlock>& block,
                                         LineFacts& facts) {
    const ChannelRun& channel = core_.Run().Of(source.Channel());
    if (lua_[source.Channel() - 1] != nullptr) {
        LuaSummary(source, block, facts);
        return Verdict::Pass;
    }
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

// The decoder's summary, shown as a block's text is (code page 932, or UTF-8 when the log
// reads blocks so; never a control byte) and cut at a line's worth. A decoder that fails is
// switched off with its line, which comes before the message's own lines.
void DecodeHook::LuaSummary(Connection& source, const std::shared_ptr<const DataBlock>& block,
                            LineFacts& facts) {
    const int n = source.Channel();
    const ChannelRun& channel = core_.Run().Of(n);
    LuaContext context;
    context.channel = n;
    context.server = channel.server;
    context.peer = source.PeerText();
    context.port = core_.PortField(n, source);
    context.connection = source.Id();
    if (facts.reply >= 0) context.replyMs = static_cast<double>(facts.reply) / 1e6;
    const LuaDecoder::Outcome outcome =
        lua_[n - 1]->Decode(block->Bytes(), block->Length(), context);
    if (outcome.fault) {
        lua_[n - 1].reset();
        core_.LogAbout(LogEntry::SendError, n, source,
                       DecoderSwitchedOffText(channel.decodeLuaName, LuaFaultText(*outcome.fault)));
        return;
    }
    if (!outcome.summary) return;
    constexpr std::size_t kMostShown = 1024;
    const std::string& text = *outcome.summary;
    const std::size_t length = std::min(text.size(), kMostShown);
    const DisplayStyle style = core_.BlockStyle() == DisplayStyle::Utf8Text
                                   ? DisplayStyle::Utf8Text
                                   : DisplayStyle::Cp932Text;
    summary_.resize(DisplayCapacity(static_cast<int>(length)) * 2);
    summary_.resize(EncodeForDisplayLength(summary_.data(),
                                           reinterpret_cast<const unsigned char*>(text.data()),
                                           static_cast<int>(length), style));
    if (length < text.size()) summary_ += "...";
    facts.decoded = &summary_;
}

}  // namespace kavrel
