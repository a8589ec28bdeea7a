#pragma once
// The relay's core: both channels, opening and closing them, accepting and connecting, the
// connection events, forwarding and flow control. Owned by the main window or the service;
// runs on the reactor's thread and never waits: connections are attempted in the
// background, names are looked up off the loop, and each receiver keeps what its peer has
// not taken yet. It hears of its sockets straight from the reactor, tells the window only
// what it shows (RelayWindow) and the log through LogSink.
//
// What acts on the traffic (automatic answers, a replay, faults, typed bytes, the capture)
// is a hook (TrafficHook) registered in RelayFeatures.cpp: the core tells each hook of a
// connection's opening, its blocks, its end and its close, in a fixed order, and a hook asks
// of the core only what RelayCore offers. The public calls below that reach a feature pass
// straight on to its hook.
//
// Two ways to relay, chosen at each start. Hub mode: every block goes to every connection
// of the other channel, and a client channel keeps one connection of its own. Pair mode:
// each connection the server channel accepts gets its own connection to the client
// channel's address, kept in the same slot of the client channel; blocks go only to the
// other end of their pair, and its ends and resets are the tunnel's (PairTunnels).
//
// Flow control: while any receiver holds part of a block, the connections that feed it
// (hub: every connection of the other channel; pair: its partner) read nothing more, so
// lines keep their order and memory stays bounded by one block per receiver.
//
// The member functions are spread over files by job: Relay.cpp (lines and bookkeeping),
// RelayOpening.cpp (the channels' opening), RelayAccepting.cpp, RelayConnecting.cpp,
// RelayClosing.cpp, RelayForwarding.cpp (a block from readiness to the receivers' output
// queues), RelayPairs.cpp, RelayRetry.cpp, RelaySerial.cpp, RelayTls.cpp and
// RelayFeatures.cpp (the calls that reach the hooks).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/Clock.h"
#include "log/DataBlock.h"
#include "log/LineFacts.h"
#include "log/LogCatalogue.h"
#include "log/LogSink.h"
#include "log/TrafficSink.h"
#include "platform/HostResolver.h"
#include "platform/LingeringCloses.h"
#include "platform/Reactor.h"
#include "relay/AnswerHook.h"
#include "relay/Channel.h"
#include "relay/ConnectionEnding.h"
#include "relay/ConnectionEvents.h"
#include "relay/PairTunnels.h"
#include "relay/RelayActions.h"
#include "relay/RelayCore.h"
#include "relay/RelayStatus.h"
#include "relay/RelayWindow.h"
#include "relay/ReplayState.h"
#include "relay/RunSettings.h"
#include "relay/StopReason.h"
#include "relay/TrafficHook.h"
#include "traffic/AnswerRules.h"
#include "traffic/TypedBytes.h"

namespace kavrel {

struct RelayFeatures;

class Relay final : public RelayStatus,
                    public ConnectionEvents,
                    private RelayCore,
                    private PairTunnels::Core {
  public:
    static constexpr int kLargestBlock = 102400;

    Relay(Reactor& reactor, RelayWindow& window, LogSink& log);
    ~Relay() override;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void CloseChannel(int n) { CloseChannel(n, Ending{}); }
    void ConnectAll();     // Connect button
    void DisconnectAll();  // Disconnect button, the exit and the service's end
    // The service's start: both channels whatever the auto-connect option says, and a
    // client channel with RETRY that cannot connect keeps trying instead of failing.
    // Returns the channel that failed at once, else 0; a later failure comes through
    // RelayWindow::OpenFailed. WhyStopped() tells why.
    int StartUnattended();
    // Why the last opening failed or the relay last stopped by itself.
    const StopReason& WhyStopped() const { return whyStopped_; }
    // Channels are being opened (a connection attempt or a look-up is under way).
    bool Opening() const { return opening_ != 0; }
    // Some receiver holds part of a block its peer has not taken yet.
    bool Holding() const { return channel1_.holding + channel2_.holding > 0; }

    // The user's own actions on the traffic (TypedSends).
    // Sends the block `utf8` in `form` gives: a Typed line, then each receiver's Sent line
    // (or SendError line) as for a relayed block. It waits behind what a receiver already
    // holds; a receiver still holding bytes typed before takes no more (a SendError line).
    TypedOutcome SendTyped(const TypedTarget& target, std::string_view utf8, const TypedForm& form);
    TypedOutcome SendTypedBytes(const TypedTarget& target, const unsigned char* bytes,
                                std::size_t length);
    // Closes the open connection with id `id` with its 切断 line, as if its peer had
    // closed: a pair's other end goes too, a client channel connects again; the other
    // connections go on. False when no open connection has that id.
    bool CloseById(std::uint64_t id);

    // Automatic answers (AnswerHook). With no rule on, every block takes its usual path.
    // A channel with a MODE=ANSWER rule on and a framing relays each message as its own
    // block once it has ended, since a matched one is not relayed at all.
    void SetAnswerRules(std::vector<AnswerRule> rules);
    const std::vector<AnswerRule>& AnswerRules() const;
    // Turns the rule at `index` on or off; false when there is none.
    bool SetRuleOn(std::size_t index, bool on);
    // A rule whose expression reaches the bound of a match on this many messages in a row
    // is switched off.
    static constexpr int kBoundedInARowOff = AnswerHook::kBoundedInARowOff;
    // How many messages each rule has answered, in the rules' order.
    const std::vector<std::uint64_t>& RuleHits() const;
    // ReplayHook: a recorded conversation played back on one channel, Kavrel standing
    // in for one side (ReplayState); what the channel's connections send is then heard and
    // not relayed. Replaces a replay under way; with none, every block takes its usual path.
    void StartReplay(std::vector<RecordedTurn> turns, const ReplaySettings& settings);
    void StopReplay();
    const ReplayState* Replay() const;
    // Step mode: the answer that has waited longest goes; false when none waits (or the
    // last one is still on its way out).
    bool StepReplay();
    std::size_t ReplayWaiting() const;
    // FaultHook: faults on the way toward channel n's peers, from 接続 on those of the
    // settings, replaced at once by this call (with a line naming them) while it runs.
    bool SetFaults(int n, const LinkFaults& faults);
    const LinkFaults& Faults(int n) const;
    bool AnyFault() const;
    // Every open connection of channel n closed (or reset) at once, each line naming it as a
    // fault's doing; the number closed.
    int CloseByFault(int n, bool reset);

    // Outputs beside the log; null for none. Not owned.
    void SetTrafficSink(TrafficSink* sink);
    // The clock read once per received block, whose moment its lines and the capture then
    // share; null (the default): each output reads its own. Not owned.
    void SetClock(const Clock* clock) { clock_ = clock; }
    HostResolver& Resolver() { return resolver_; }
    // Connections closed in order whose peers are still being heard out.
    std::size_t Lingering() const { return lingering_.Count(); }

    // ConnectionEvents: the sockets' reports.
    void OnAccept(Listener& listener) override;
    void OnListenerLost(Listener& listener) override;
    void OnConnected(Connection& connection, int error) override;
    void OnReadable(Connection& connection) override;
    // The `length` bytes just read into the block buffer from `connection`: counted, to
    // the hooks, then forwarded.
    void OnReceived(Connection& connection, int length);
    void OnPeerClosed(Connection& connection, int error) override;
    void OnEndOfStream(Connection& connection) override;
    void OnTlsReady(Connection& connection, bool done) override;
    void OnHolding(Connection& connection) override;
    void OnReleased(Connection& connection) override;
    void OnWritten(Connection& connection, const unsigned char* bytes, std::size_t length) override;
    void OnBlockSent(Connection& connection,
                     const std::shared_ptr<const DataBlock>& block) override;
    void OnSendFailed(Connection& connection, const std::shared_ptr<const DataBlock>& block,
                      int error) override;
    void OnStalled(Connection& connection) override;
    void OnFaultLimit(Connection& connection, bool reset) override;

    // A channel as it is now, for views and tests: the connections it holds (connecting,
    // in a handshake or open), its receivers holding part of a block, its listener and the
    // port it listens at (-1 without one), and the connection in a slot (null when free).
    int ConnectionsHeld(int n) const { return GetChannel(n).connections.Held(); }
    int ReceiversHolding(int n) const { return GetChannel(n).holding; }
    bool Listening(int n) const { return GetChannel(n).listener != nullptr; }
    int ListeningPort(int n) const;
    Connection* ConnectionIn(int n, int slot) { return GetChannel(n).connections.At(slot); }
    static int OtherChannel(int n) { return n == 1 ? 2 : 1; }
    const RunSettings& Run() const override { return run_; }
    // HEX表示 or UTF-8 text switched while it runs: the next block is shown the new way.
    void SetDisplayStyle(DisplayStyle style) { run_.style = style; }

    // RelayStatus
    std::vector<ConnectionStatus> Connections() const override;
    ChannelCounters ChannelTotals(int n) const override;
    std::vector<std::pair<int, std::uint64_t>> RuleCounts() const override;

  private:
    enum class Outcome { Open, Pending, Failed };
    using Ending = ConnectionEnding;
    // What a server channel's lines show in place of an address.
    static constexpr char kServerAddress[] = "SERVER";

    Channel& GetChannel(int n) { return n == 1 ? channel1_ : channel2_; }
    const Channel& GetChannel(int n) const { return n == 1 ? channel1_ : channel2_; }

    // RelayCore: what the hooks ask of the core (Relay.cpp, RelayForwarding.cpp).
    Reactor& Loop() override { return reactor_; }
    LogSink& Lines() override { return log_; }
    DisplayStyle BlockStyle() const override;
    ChannelCounters& Totals(int n) override { return GetChannel(n).counters; }
    Connection* At(int n, int slot) override { return GetChannel(n).connections.At(slot); }
    Connection* FindOpen(int n, std::uint64_t id) override;
    Connection* Partner(const Connection& connection) const override;
    bool OtherPresent(const Connection& source) const override;
    void Log(std::string& line) override;
    void LogData(std::string& head, const std::shared_ptr<const DataBlock>& block,
                 const LineFacts& facts = {}) override;
    std::string PortField(int n, const Connection& connection) const override;
    void LogAbout(LogEntry entry, int n, const Connection& connection,
                  std::string_view rest = std::string_view()) override;
    void LogReceivedOnly(Connection& source, const std::shared_ptr<const DataBlock>& block,
                         const LineFacts& facts) override;
    // `at`: the moment of the block's reading, for a Sent line logged with its Received
    // line; null for one logged later.
    void LogSendResult(int to, Connection& receiver, const std::shared_ptr<const DataBlock>& block,
                       int error, const LineTime* at = nullptr) override;
    // `behind`: offered also to a receiver still holding bytes, to wait behind them (the
    // messages of one read).
    void Forward(Connection& source, const std::shared_ptr<const DataBlock>& block,
                 const LineFacts& facts, bool behind = false) override;
    void LogDecoded(int n, const Connection& source, const std::string& summary);
    void PassOn(const TrafficHook& after, Connection& source,
                const std::shared_ptr<const DataBlock>& block, LineFacts facts) override;
    void HoldWrites(int from, bool hold) override;
    void Lose(Connection& connection, const Ending& ending) override {
        ConnectionLost(connection.Channel(), connection.slot, ending);
    }
    void FaultsChanged(bool any) override { window_.FaultsChanged(any); }

    // Relay.cpp: lines and bookkeeping.
    void LogOpenError(int n, const std::string& address, int error, const std::string& reason);
    bool SettingsUsable(int n);
    Connection* Find(int n, std::uint64_t id, int* slot);
    ConnectionOpening& OpeningOf(const Connection& connection) {
        return GetChannel(connection.Channel()).connections.OpeningOf(connection);
    }
    void Bury(std::unique_ptr<ChannelSocket> socket);

    // RelayOpening.cpp, RelayAccepting.cpp, RelayConnecting.cpp, RelayClosing.cpp
    void BeginOpening(bool retryClients);
    void ContinueOpening();
    void ResumeAccepting();
    Outcome OpenChannel(int n, Channel::Attempt attempt);
    Outcome OpenListener(int n);
    Outcome ListenAt(int n, const SocketAddress& local);
    bool ReadAllowedPeers(int n);
    bool PeerAllowed(int n, Connection& connection);
    Outcome ConnectClient(int n, int slot, Channel::Attempt attempt);
    Outcome TryNextAddress(int n, int slot, bool later);
    void ConnectFailed(int n, int slot, int error, const std::string& reason, bool later);
    void ConnectSucceeded(int n, int slot);
    void ChannelOpened(int n);
    void CloseChannel(int n, const Ending& ending);
    void ChannelFailed(int n, const Ending& ending = {});
    void CloseConnection(int n, int slot, const Ending& ending = {});
    void AcceptOne(int n, std::unique_ptr<Connection> accepted);
    void PauseAccepting(int n, int error);
    void OnAcceptRestOver(int n, std::uint64_t listener);
    void AcceptedOpen(int n, int slot);
    bool ServeComPort(int n, Connection& connection);
    void MarkOpen(Channel& channel, Connection& connection);
    // The hooks hear that it relays from now on.
    void TellOpened(Connection& connection, bool accepted);
    void ClientOpened(int n, int slot);

    // RelayTls.cpp
    bool MakeTlsContext(int n, std::string* error);
    void WarnUnverified(int n);
    bool StartHandshake(int n, int slot);
    void HandshakeFailed(int n, int slot, const std::string& reason);
    void StopHandshakeTimer(Connection& connection);
    bool DisplaceOldestHandshake(int n);
    void OnHandshakeLimitDue(int n, std::uint64_t connection);

    // RelayForwarding.cpp
    std::shared_ptr<const DataBlock> TakeBlock(int length);
    void CancelHeld(Connection& receiver, bool byPeer = false);
    bool ShouldRead(const Connection& connection) const;
    void UpdateReading(int n);
    void UpdateReadingOf(Connection* connection);

    // RelayPairs.cpp
    Outcome OpenPairs();
    void ConnectionLost(int n, int slot, const Ending& ending);
    // Whether the close of the connection in `slot` (in pair mode: of its pair) waits for a
    // hook's work on it; each end with some closes once it is done.
    bool CloseWaits(int n, int slot);
    // PairTunnels::Core: what a pair's tunnel asks of the core.
    bool KeepsOpen(Connection& end) override;
    void TellStreamEnded(Connection& end, bool sending) override;
    void CloseEnd(Connection& end, const Ending& ending) override;

    // RelayDatagrams.cpp
    void OnDatagrams(Listener& listener);
    void HoldDatagram(Connection& connection, int length);
    void RelayHeldDatagrams(Connection* connection);
    bool DatagramAllowed(int n, const std::string& peer);
    void StartIdleWatch(int n);
    void StopIdleWatch(int n);
    void OnIdleWatch(int n);

    // RelaySerial.cpp
    Outcome OpenSerial(int n, Channel::Attempt attempt);
    void SerialLost(int n, const Ending& ending);

    // RelayRetry.cpp
    void OnRetryDue(int n);
    bool StartRetry(int n);
    void StopRetry(int n);
    void ClientLost(int n, const Ending& ending = {});

    Reactor& reactor_;
    RelayWindow& window_;
    LogSink& log_;
    const Clock* clock_ = nullptr;
    HostResolver resolver_;
    LingeringCloses lingering_;
    Channel channel1_{1};
    Channel channel2_{2};
    PairTunnels tunnels_{channel1_.connections, channel2_.connections, *this};
    RunSettings run_;
    int opening_ = 0;        // the channel being opened by Connect or the service's start
    int failedChannel_ = 0;  // the channel whose opening failed last
    bool retryClients_ = false;
    StopReason whyStopped_;
    std::vector<std::unique_ptr<ChannelSocket>> graveyard_;
    bool reapPosted_ = false;
    std::unique_ptr<unsigned char[]> block_;  // where the next block is received
    std::string line_;
    int holdingWrites_ = 0;  // HoldWrites: relayed blocks may wait for the ones after them
    // What plugs into the core (RelayFeatures.cpp), and the hooks in their order.
    std::unique_ptr<RelayFeatures> features_;
    std::vector<TrafficHook*> hooks_;
    // The hooks that hear blocks in this run (HearsBlocks), in their order.
    std::vector<TrafficHook*> blockHooks_;
};

}  // namespace kavrel
