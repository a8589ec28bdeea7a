#pragma once
// The relay: both channels, opening and closing them, the connection events and forwarding.
// Owned by the main window; runs on the window's thread. It reaches the window only through
// RelayWindow and the log only through LogSink. Sockets post their messages to `owner`,
// which routes them back through Dispatch().
//
// Two ways to relay, chosen at each start from WindowValues::pairMode. Hub mode: every
// block goes to every connection of the other channel, and a client channel keeps one
// connection of its own. Pair mode: each connection the server channel accepts gets its own
// connection to the client channel's address, kept in the same slot of the client channel;
// blocks go only to the other end of their pair, and an end of stream passes through.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/DataBlock.h"
#include "log/LogSink.h"
#include "platform/MessageTarget.h"
#include "platform/Reactor.h"
#include "relay/Channel.h"
#include "relay/RelayStatus.h"
#include "relay/RelayWindow.h"

namespace kavrel {

class Relay : public RelayStatus {
  public:
    static constexpr int kLargestBlock = 102400;
    // A reception waits this many pauses for its bytes: about 3 s with the usual pause.
    static constexpr int kReceivePolls = 301;

    Relay(Reactor& reactor, MessageTarget* owner, RelayWindow& window, LogSink& log);
    ~Relay() override;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool OpenChannel(int n);
    void CloseChannel(int n);
    void ConnectAll();     // Connect button
    void DisconnectAll();  // Disconnect button and the exit
    void AutoConnect();    // start-up step, called only when the option is on
    // The service's start: both channels whatever the auto-connect option says, and a
    // client channel with RETRY that cannot connect keeps trying instead of failing.
    // Returns 0 when the relay runs, else the channel that could not be opened (the relay
    // is stopped then, as after Connect; LastOpenError() has the reason).
    int StartUnattended();
    int LastOpenError() const { return lastOpenError_; }

    void OnAcceptMessage(int n, std::uint64_t listener = 0);
    void OnReceiveMessage(int n, std::uint64_t connection);
    void OnPeerCloseMessage(int n, std::uint64_t connection);
    void OnEndOfStreamMessage(int n, std::uint64_t connection);
    void OnRetryMessage(int n, std::uint64_t token);

    // Routes the eight socket messages; false for any other message.
    bool Dispatch(unsigned message, std::uintptr_t first, std::intptr_t second);

    Channel& GetChannel(int n) { return n == 1 ? channel1_ : channel2_; }
    static int OtherChannel(int n) { return n == 1 ? 2 : 1; }

    // RelayStatus
    std::vector<ConnectionStatus> Connections() const override { return {}; }
    ChannelCounters ChannelTotals(int /*n*/) const override { return {}; }

    // How long the reception wait sleeps between polls; tests shorten it.
    void SetPollPause(int milliseconds) { pollPauseMs_ = milliseconds; }

  private:
    bool OpenChannel(int n, bool retryAttempt);
    bool ConnectClient(int n, int slot, bool retryAttempt = false);
    int OpenBoth(bool retryClients = false);
    bool StartRetry(int n);
    void StopRetry(int n);
    void ClientLost(int n);
    void CloseConnection(int n, int slot);
    // What went to the first receiver of a block before its Received line was logged.
    struct SentAhead {
        int slot = -1;  // none
        int taken = 0;  // bytes the system took at once; -1: the send failed
    };
    SentAhead SendAhead(int to, int onlySlot, const unsigned char* data, int length);
    // To every connection of channel `to`, or only to the one in `onlySlot`.
    void Forward(int to, const std::shared_ptr<const DataBlock>& block, int onlySlot,
                 SentAhead ahead);
    void Log(std::string& line);
    void LogData(std::string& head, const std::shared_ptr<const DataBlock>& block);
    struct PeerFields {
        std::string address;
        std::string port;
    };
    // Right after a Send to or a read from `connection`, whose circumstances may spare
    // asking the system for the peer's name.
    enum class PeerQuery { Ask, AfterSend, AfterReceive };
    PeerFields FieldsOf(int n, Connection& connection, PeerQuery query = PeerQuery::Ask);
    bool ReadAllowedPeers(int n, int port);
    bool PeerAllowed(int n, Connection& connection, const PeerFields& peer);
    int ReadBlock(Connection& connection);

    // Pair mode.
    int OpenPairs();
    int FreePairSlot(int n);
    void ForwardToPartner(int n, int slot, const std::shared_ptr<const DataBlock>& block,
                          SentAhead ahead);
    void OnPeerCloseInPairMode(int n, std::uint64_t id);
    void ClosePair(int n, int slot);

    Reactor& reactor_;
    MessageTarget* owner_;
    RelayWindow& window_;
    LogSink& log_;
    Channel channel1_{1};
    Channel channel2_{2};
    int pollPauseMs_ = 10;
    bool pairMode_ = false;  // the mode of the current or last run
    int lastOpenError_ = 0;
    std::uintptr_t lastRetryToken_ = 0;
    std::vector<unsigned char> block_;
    std::string line_;
};

}  // namespace kavrel
