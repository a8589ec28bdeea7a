#pragma once
// What a hook may ask of the relay's core (Relay implements it): its loop and its log, the
// connections by channel and slot or by id, the lines the core writes, a block relayed as
// the core relays it, and a connection closed as its peer's close would close it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log/DataBlock.h"
#include "log/LineFacts.h"
#include "log/LogCatalogue.h"
#include "log/LogSink.h"
#include "platform/Reactor.h"
#include "relay/ConnectionEnding.h"
#include "relay/RelayCounters.h"
#include "relay/RunSettings.h"

namespace kavrel {

class Connection;
class TrafficHook;

class RelayCore {
  public:
    virtual Reactor& Loop() = 0;
    virtual LogSink& Lines() = 0;
    // How the window shows blocks now: a block a hook makes is shown the same way.
    virtual DisplayStyle BlockStyle() const = 0;
    virtual const RunSettings& Run() const = 0;
    virtual ChannelCounters& Totals(int n) = 0;

    // The connection in `slot` of channel n, open or not; null when the slot is free.
    virtual Connection* At(int n, int slot) = 0;
    // The open connection of channel n with id `id`; null when there is none.
    virtual Connection* FindOpen(int n, std::uint64_t id) = 0;
    // Pair mode: the other end of the connection's pair, while there is one; else null.
    virtual Connection* Partner(const Connection& connection) const = 0;
    // Whether the side a block of `source` would be relayed to has an open connection.
    virtual bool OtherPresent(const Connection& source) const = 0;

    // Lines: one handed over whole; a data line whose block's display text ends `head`; the
    // port field of a connection's lines; a line about a connection.
    virtual void Log(std::string& line) = 0;
    virtual void LogData(std::string& head, const std::shared_ptr<const DataBlock>& block,
                         const LineFacts& facts) = 0;
    virtual std::string PortField(int n, const Connection& connection) const = 0;
    virtual void LogAbout(LogEntry entry, int n, const Connection& connection,
                          std::string_view rest) = 0;
    // A block heard and not relayed: its Received line alone.
    virtual void LogReceivedOnly(Connection& source, const std::shared_ptr<const DataBlock>& block,
                                 const LineFacts& facts) = 0;
    // A whole block's Sent line, or the SendError line of a send that failed (`error`).
    virtual void LogSendResult(int to, Connection& receiver,
                               const std::shared_ptr<const DataBlock>& block, int error,
                               const LineTime* at) = 0;

    // Relays `block` from `source` as a received one is relayed, with its lines; `behind`:
    // also to a receiver still holding bytes, to wait behind them.
    virtual void Forward(Connection& source, const std::shared_ptr<const DataBlock>& block,
                         const LineFacts& facts, bool behind) = 0;
    // A block a hook made of what `source` sent (a framed message): the hooks after `after`
    // hear it as a read, and it is relayed behind what its receivers still hold.
    virtual void PassOn(const TrafficHook& after, Connection& source,
                        const std::shared_ptr<const DataBlock>& block, LineFacts facts) = 0;
    // While held (the messages of one read), what is relayed from channel `from` may wait in the
    // system for the blocks after it, so that each receiver gets them in one write; the
    // lines stay each block's. Unheld: what waits goes at once.
    virtual void HoldWrites(int from, bool hold) = 0;
    // Closes the connection as its peer's end would: a pair's other end goes too, a client
    // channel connects again.
    virtual void Lose(Connection& connection, const ConnectionEnding& ending) = 0;
    // The faults in force changed: the window shows whether any is.
    virtual void FaultsChanged(bool any) = 0;

  protected:
    ~RelayCore() = default;
};

}  // namespace kavrel
