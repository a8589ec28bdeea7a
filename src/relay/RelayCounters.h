#pragma once
// What the relay counts as it works: per connection and per channel. Plain numbers that the
// relay bumps on its path (no locks: one thread); the window's status view and the
// service's metrics read them. Times are steady-clock instants; a default time is "never".

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/SerialPort.h"
#include "relay/ReplyTimes.h"

namespace kavrel {

using CounterClock = std::chrono::steady_clock;

struct ConnectionCounters {
    std::uint64_t bytesReceived = 0;  // from the peer
    std::uint64_t blocksReceived = 0;
    std::uint64_t bytesSent = 0;   // taken by the peer's system
    std::uint64_t blocksSent = 0;  // whole blocks
    CounterClock::time_point connectedSince{};
    CounterClock::time_point lastReceived{};
    CounterClock::time_point lastSent{};
    // Bytes held for the peer that its system has not taken yet, and since when.
    std::uint64_t bytesWaiting = 0;
    CounterClock::time_point waitingSince{};
    ReplyTimes replies;            // ReplyTimeHook's, or with framing on ReplyPairingHook's
    std::uint64_t unanswered = 0;  // requests without a reply within REPLYTIMEOUT
};

struct ChannelCounters {
    std::uint64_t connectionsNow = 0;
    std::uint64_t connectionsTotal = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t blocksReceived = 0;
    std::uint64_t blocksSent = 0;
    std::uint64_t sendErrors = 0;
    std::uint64_t peersRefused = 0;      // turned away by ALLOW
    std::uint64_t receiversDropped = 0;  // SENDLIMIT
    std::uint64_t connectFailures = 0;   // a client channel's or a pair's upstream attempts
    std::uint64_t connectSuccesses = 0;
    // With framing on (ReplyPairingHook): the reply times of requests its peers answered, and
    // the Modbus exception replies they sent, by function code.
    ReplyHistogram replies;
    std::array<std::uint64_t, 128> modbusExceptions{};
    // QUEUE=1 (QueueHook), on channel 1: its clients' requests queued, dropped (beyond
    // QUEUELIMIT, or taken away by a client that left) and given up without a reply.
    std::uint64_t requestsQueued = 0;
    std::uint64_t requestsDropped = 0;
    std::uint64_t requestsTimedOut = 0;
};

// One row of the connection table, as a view copies it out of the relay.
struct ConnectionStatus {
    std::uint64_t id = 0;  // never reused
    int channel = 0;
    int slot = 0;
    std::string peerAddress;  // code page 932 / ASCII
    int peerPort = 0;
    bool pairMode = false;
    std::uint64_t partnerId = 0;  // pair mode: the other end, 0 while none
    ConnectionCounters counters;
    // A serial channel's device: peerAddress is its shown name, peerPort its speed, and its
    // modem lines as the device reports them now.
    bool serial = false;
    ModemLines modem;
    // An RFC 2217 client's: the modem lines (above) and the line's errors its server told
    // (TelnetSession::kBreak and the rest), seen since it connected.
    std::uint8_t lineErrors = 0;
    // A UDP channel's peer (its datagrams the connection's blocks).
    bool udp = false;
    // QUEUE=1: a client's requests waiting in its queue; -1 for a connection without one.
    std::int64_t queued = -1;
    // Framing on: its requests are paired with their replies, and those without one counted.
    bool paired = false;
};

}  // namespace kavrel
