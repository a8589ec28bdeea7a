#pragma once
// What acts on the traffic plugs into the relay's core here, in the manner of a network
// filter: a hook hears each connection's opening, its inbound blocks, the end of its peer's
// stream and its close, and decides what becomes of each block: Pass (the core relays it,
// and the next hook hears it first), Hold (the hook keeps it and relays it later through
// the core) or Consume (it goes no further; the hook may answer it). The core calls its
// hooks in the order they were registered (RelayFeatures.cpp), one virtual call per hook
// per block, and nothing more on that path.
//
// A hook keeps what it needs per connection in the connection's slot for it (StateOf): the
// connection holds that state without knowing its type, and it goes with the connection.

#include <cstddef>
#include <memory>

#include "log/DataBlock.h"
#include "log/LineFacts.h"
#include "relay/Connection.h"
#include "relay/ConnectionEnding.h"

namespace kavrel {

struct RunSettings;

class TrafficHook {
  public:
    enum class Verdict { Pass, Hold, Consume };

    // A hook is registered by its address: never copied.
    TrafficHook() = default;
    TrafficHook(const TrafficHook&) = delete;
    TrafficHook& operator=(const TrafficHook&) = delete;
    virtual ~TrafficHook() = default;

    // Whether it hears blocks at all in a run with these settings: one that does not is
    // left out of the block path for the run (the core then never calls its OnBlock).
    virtual bool HearsBlocks(const RunSettings& /*run*/) const { return true; }
    // A connection about to take a slot; false turns it away (the hook logs why and
    // closes it).
    virtual bool Admits(Connection& /*connection*/) { return true; }
    // It relays from now on (after its Accepted or OpenOk line).
    virtual void OnOpened(Connection& /*connection*/, bool /*accepted*/) {}
    // A block its peer sent; `facts` are those of its lines, which a hook may add to.
    virtual Verdict OnBlock(Connection& /*source*/,
                            const std::shared_ptr<const DataBlock>& /*block*/,
                            LineFacts& /*facts*/) {
        return Verdict::Pass;
    }
    // The peer finished sending (it is still open), or it closed or reset.
    virtual void OnEndOfStream(Connection& /*connection*/) {}
    virtual void OnPeerClosed(Connection& /*connection*/) {}
    // The core would close the connection now (its peer or its pair ended): true when the
    // hook still has work for it and closes it through the core once that is done.
    virtual bool KeepsOpen(Connection& /*connection*/) { return false; }
    // One direction of the connection ended in order: what its peer sends, or what it sends.
    virtual void OnStreamEnded(Connection& /*connection*/, bool /*sending*/) {}
    // A whole block went to its peer (its Sent line is logged).
    virtual void OnSent(Connection& /*receiver*/,
                        const std::shared_ptr<const DataBlock>& /*block*/) {}
    // Bytes its peer's system took, as they go; a block it held has gone whole.
    virtual void OnWritten(Connection& /*receiver*/, const unsigned char* /*bytes*/,
                           std::size_t /*length*/) {}
    virtual void OnBlockSent(Connection& /*receiver*/,
                             const std::shared_ptr<const DataBlock>& /*block*/) {}
    // Its output queue holds nothing any more: all sent, dropped, or its send failed.
    virtual void OnReleased(Connection& /*receiver*/) {}
    // The connection closes: before its Closed line, and after it.
    virtual void OnClosing(Connection& /*connection*/) {}
    virtual void OnClosed(Connection& /*connection*/, const ConnectionEnding& /*ending*/) {}

    // Set once, at registration: where the connections keep this hook's state.
    void Place(std::size_t place) { place_ = place; }

  protected:
    // This hook's state for `connection`, made on first use.
    template <typename State>
    State& StateOf(Connection& connection) const {
        std::unique_ptr<HookState>& slot = connection.HookSlot(place_);
        if (slot == nullptr) slot = std::make_unique<State>();
        return static_cast<State&>(*slot);
    }
    // Null while it has none.
    template <typename State>
    State* FindState(const Connection& connection) const {
        return static_cast<State*>(connection.FindHookSlot(place_));
    }

  private:
    std::size_t place_ = 0;
};

}  // namespace kavrel
