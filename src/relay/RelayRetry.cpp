// A client channel that keeps trying (RETRY), and one whose connection is gone.

#include <chrono>

#include "relay/Relay.h"

namespace kavrel {

// Schedules the next attempt of a client channel with RETRY; false without RETRY or when
// the system refuses a timer, so the caller stops the relay as it always did.
bool Relay::StartRetry(int n) {
    const std::int32_t seconds = run_.Of(n).retry;
    if (seconds <= 0) {
        return false;
    }
    Channel& channel = GetChannel(n);
    if (channel.retryTimer != 0) {
        reactor_.StopTimer(channel.retryTimer);
    }
    channel.retryTimer =
        reactor_.StartTimer(std::chrono::seconds(seconds), this, [this, n] { OnRetryDue(n); });
    return channel.retryTimer != 0;
}

// Ends the channel's outage: no attempt is pending, and the next failure is logged.
void Relay::StopRetry(int n) {
    Channel& channel = GetChannel(n);
    if (channel.retryTimer != 0) {
        reactor_.StopTimer(channel.retryTimer);
    }
    channel.retryTimer = 0;
    channel.outageError.clear();
}

void Relay::OnRetryDue(int n) {
    GetChannel(n).retryTimer = 0;
    const Outcome outcome = OpenChannel(n, Channel::Attempt::Retry);
    if (outcome == Outcome::Open) {
        ChannelOpened(n);
    } else if (outcome == Outcome::Failed) {
        ChannelFailed(n);
    }
}

// A client channel's connection is gone: one attempt at once; if it fails, the channel
// keeps trying with RETRY, and without it the relay stops.
void Relay::ClientLost(int n, const Ending& ending) {
    const Outcome outcome = OpenChannel(n, Channel::Attempt::Reconnect);
    if (outcome == Outcome::Open) {
        ChannelOpened(n);
    } else if (outcome == Outcome::Failed) {
        ChannelFailed(n, ending);
    }
}

}  // namespace kavrel
