#pragma once
// The relay: both channels, opening and closing them, the connection events and forwarding.
// Owned by the main window or the service; runs on the reactor's thread and never waits:
// connections are attempted in the background, names are looked up off the loop, and each
// receiver keeps what its peer has not taken yet. It hears of its sockets straight from the
// reactor, tells the window only what it shows (RelayWindow), the log through LogSink and
// the capture through TrafficSink.
//
// Two ways to relay, chosen at each start. Hub mode: every block goes to every connection
// of the other channel, and a client channel keeps one connection of its own. Pair mode:
// each connection the server channel accepts gets its own connection to the client
// channel's address, kept in the same slot of the client channel; blocks go only to the
// other end of their pair, and an end of stream passes through.
//
// Flow control: while any receiver holds part of a block, the connections that feed it
// (hub: every connection of the other channel; pair: its partner) read nothing more, so
// lines keep their order and memory stays bounded by one block per receiver.
//
// The member functions are spread over files by job: Relay.cpp (lines and bookkeeping),
// RelayOpening.cpp (the channels' opening), RelayAccepting.cpp, RelayConnecting.cpp,
// RelayClosing.cpp, RelayForwarding.cpp (a block from readiness to the receivers' output
// queues), RelayPairs.cpp, RelayRetry.cpp, RelaySerial.cpp, RelayTls.cpp, RelayActions.cpp
// (typed bytes and closing one connection on the user's request), RelayAnswers.cpp,
// RelayRuleBounds.cpp, RelayReplay.cpp, RelayFaults.cpp.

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
#include "relay/Channel.h"
#include "relay/ConnectionEnding.h"
#include "relay/ConnectionEvents.h"
#include "relay/RelayActions.h"
#include "relay/RelayStatus.h"
#include "relay/RelayWindow.h"
#include "relay/ReplayState.h"
#include "relay/RunSettings.h"
#include "relay/StopReason.h"
#include "traffic/AnswerRules.h"
#include "traffic/TypedBytes.h"

namespace kavrel {

class Relay : public RelayStatus, public ConnectionEvents {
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

    // RelayActions.cpp: the user's own actions on the traffic.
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

    // RelayAnswers.cpp: automatic answers. With no rule on, every block takes its usual path.
    // A channel with a MODE=ANSWER rule on and a framing relays each message as its own
    // block once it has ended, since a matched one is not relayed at all.
    void SetAnswerRules(std::vector<AnswerRule> rules);
    const std::vector<AnswerRule>& AnswerRules() const { return rules_; }
    // Turns the rule at `index` on or off; false when there is none.
    bool SetRuleOn(std::size_t index, bool on);
    // A rule whose expression reaches the bound of a match on this many messages in a row
    // is switched off (RelayRuleBounds.cpp).
    static constexpr int kBoundedInARowOff = 10;
    // How many messages each rule has answered, in the rules' order.
    const std::vector<std::uint64_t>& RuleHits() const { return ruleHits_; }
    // RelayReplay.cpp: a recorded conversation played back on one channel, Kavrel standing
    // in for one side (ReplayState); what the channel's connections send is then heard and
    // not relayed. Replaces a replay under way; with none, every block takes its usual path.
    void StartReplay(std::vector<RecordedTurn> turns, const ReplaySettings& settings);
    void StopReplay();
    const ReplayState* Replay() const { return replay_.get(); }
    // Step mode: the answer that has waited longest goes; false when none waits (or the
    // last one is still on its way out).
    bool StepReplay();
    std::size_t ReplayWaiting() const;
    // RelayFaults.cpp: faults on the way toward channel n's peers, from 接続 on those of the
    // settings, replaced at once by this call (with a line naming them) while it runs.
    void SetFaults(int n, const LinkFaults& faults);
    const LinkFaults& Faults(int n) const { return faults_[n - 1]; }
    bool AnyFault() const { return faults_[0].Any() || faults_[1].Any(); }
    // Every open connection of channel n closed (or reset) at once, each line naming it as a
    // fault's doing; the number closed.
    int CloseByFault(int n, bool reset);

    // Outputs beside the log; null for none. Not owned.
    void SetTrafficSink(TrafficSink* sink) { traffic_ = sink; }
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

    Channel& GetChannel(int n) { return n == 1 ? channel1_ : channel2_; }
    const Channel& GetChannel(int n) const { return n == 1 ? channel1_ : channel2_; }
    static int OtherChannel(int n) { return n == 1 ? 2 : 1; }
    const RunSettings& Run() const { return run_; }

    // RelayStatus
    std::vector<ConnectionStatus> Connections() const override;
    ChannelCounters ChannelTotals(int n) const override;
    std::vector<std::pair<int, std::uint64_t>> RuleCounts() const override;

  private:
    enum class Outcome { Open, Pending, Failed };
    using Ending = ConnectionEnding;
    // What a server channel's lines show in place of an address.
    static constexpr char kServerAddress[] = "SERVER";
    // What the capture shows for a serial channel's connection: one TCP conversation from
    // the relay at 127.0.0.1 to the device at 127.0.0.2, both at port kSerialCapturePort +
    // the channel's number, whatever the device and its speed.
    static constexpr int kSerialCapturePort = 49000;

    // Relay.cpp: lines and bookkeeping.
    void Log(std::string& line);
    void LogData(std::string& head, const std::shared_ptr<const DataBlock>& block,
                 const LineFacts& facts = {});
    std::string PortField(int n, const Connection& connection) const;
    void LogAbout(LogEntry entry, int n, const Connection& connection,
                  std::string_view rest = std::string_view());
    void LogOpenError(int n, const std::string& address, int error, const std::string& reason);
    bool SettingsUsable(int n);
    Connection* Find(int n, std::uint64_t id, int* slot);
    void Bury(std::unique_ptr<TcpSocket> socket);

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
    void MarkOpen(Channel& channel, Connection& connection);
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
    // `behind`: offered also to a receiver still holding bytes, to wait behind them (the
    // messages of one read).
    void Forward(Connection& source, const std::shared_ptr<const DataBlock>& block,
                 const LineFacts& facts, bool behind = false);
    void CancelHeld(Connection& receiver, bool byPeer = false);
    bool ShouldRead(const Connection& connection) const;
    void UpdateReading(int n);
    void UpdateReadingOf(Connection* connection);
    // `at`: the moment of the block's reading, for a Sent line logged with its Received
    // line; null for one logged later.
    void LogSendResult(int to, Connection& receiver, const std::shared_ptr<const DataBlock>& block,
                       int error, const LineTime* at = nullptr);

    // RelayActions.cpp
    Connection* FindOpen(int n, std::uint64_t id);
    TypedOutcome SendBlock(const TypedTarget& target, const unsigned char* bytes,
                           std::size_t length, LogEntry entry, std::string_view trailing);
    // RelayAnswers.cpp
    bool Answers(int n) const;
    bool HoldsMessages(int n) const;
    bool OtherPresent(const Connection& source) const;
    void ReceiveMessages(Connection& source, const std::shared_ptr<const DataBlock>& block,
                         const LineFacts& facts);
    void TakeMessage(Connection& source, const Message& message, bool holds,
                     const LineFacts& facts = {});
    void OnIdleGap(int n, std::uint64_t id);
    void LogReceivedOnly(Connection& source, const std::shared_ptr<const DataBlock>& block,
                         const LineFacts& facts);
    void PassRest(Connection& connection);
    void PassAllRests();
    void EndMessages(Connection& connection);
    void ScheduleAnswer(Connection& source, const RuleHit& hit);
    void SendAnswer(int n, std::uint64_t id, const std::string& label,
                    const std::vector<unsigned char>& bytes);
    void SendInPieces(int n, std::uint64_t id, const std::string& label,
                      const std::vector<unsigned char>& bytes);
    void SendAnswerPieces(int n, std::uint64_t id);
    void PostAnswerRest(const Connection& connection);
    static bool AnswersOutstanding(const Connection& connection);
    bool CloseWhenAnswered(int n, int slot);
    void CloseIfAnswered(int n, std::uint64_t id);
    void LogUnsentAnswers(Connection& connection);
    // RelayRuleBounds.cpp: the rules' match of a message, each under the bound, with the
    // lines of the matches that reached it.
    std::optional<RuleHit> MatchMessage(Connection& source, const unsigned char* bytes,
                                        std::size_t length);
    void RuleBounded(const Connection& source, std::size_t rule);

    // RelayReplay.cpp
    bool Replays(const Connection& connection) const;
    void ReplayOpened(Connection& connection);
    void ReplayReceived(Connection& source, const std::shared_ptr<const DataBlock>& block,
                        const LineFacts& facts);
    void PumpReplay(std::uint64_t connection);
    void StartReplayTimer(std::uint64_t connection, int delayMs);
    void ReplayDue(std::uint64_t connection);
    void SendReplayAnswer(Connection& connection);
    void ReplayPiecesHanded(int n, std::uint64_t id);

    // RelayFaults.cpp
    void TakeSettingsFaults();
    void LogFaults(int n);
    void ApplyFaults(Connection& connection);
    void StartFaultTime(Connection& connection);
    void OnFaultTime(int n, std::uint64_t id);
    void CloseForFault(Connection& connection, std::string_view named, bool reset);
    bool FaultTurnsAway(int n, Connection& connection);

    // RelayPairs.cpp
    Outcome OpenPairs();
    int FreePairSlot(int n);
    void ConnectionLost(int n, int slot, const Ending& ending);
    void PassEndOfStream(int n, int slot);
    void ClosePair(int n, int slot, const Ending& ending = {});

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
    TrafficSink* traffic_ = nullptr;
    const Clock* clock_ = nullptr;
    HostResolver resolver_;
    LingeringCloses lingering_;
    Channel channel1_{1};
    Channel channel2_{2};
    RunSettings run_;
    bool pairMode_ = false;  // the mode of the current or last run
    int opening_ = 0;        // the channel being opened by Connect or the service's start
    int failedChannel_ = 0;  // the channel whose opening failed last
    bool retryClients_ = false;
    StopReason whyStopped_;
    std::vector<std::unique_ptr<TcpSocket>> graveyard_;
    bool reapPosted_ = false;
    std::unique_ptr<unsigned char[]> block_;  // where the next block is received
    std::string line_;
    std::vector<kavrel::AnswerRule> rules_;
    std::vector<std::uint64_t> ruleHits_;
    MatchScratch matchScratch_;
    // Per rule: its messages in a row whose match reached the bound, and when one was last
    // said (at most one line a second).
    struct RuleBound {
        int inARow = 0;
        std::optional<std::chrono::steady_clock::time_point> said;
    };
    std::vector<RuleBound> ruleBounds_;
    std::unique_ptr<ReplayState> replay_;
    std::uint64_t replayRun_ = 0;  // counts starts and stops, so a stale timer does nothing
    LinkFaults faults_[2];
    int faultDropped_[2] = {0, 0};  // new connections DROPFIRST has closed
};

}  // namespace kavrel
