// Opening the channels: the buttons, the service's start, and one channel after the other.

#include <cerrno>
#include <chrono>
#include <string>

#include "log/LogCatalogue.h"
#include "platform/SystemErrorText.h"
#include "relay/Relay.h"
#include "relay/RelayFeatures.h"

namespace kavrel {
// ---- the two buttons and the service's start ----

void Relay::ConnectAll() {
    if (opening_ != 0) {
        return;  // one opening at a time
    }
    BeginOpening(false);
}

// Every block still held gets its cancelled line before the channels close.
void Relay::DisconnectAll() {
    opening_ = 0;
    for (int n : {1, 2}) {
        for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
            if (Connection* c = GetChannel(n).connections.At(slot)) {
                CancelHeld(*c);
            }
        }
    }
    CloseChannel(1);
    CloseChannel(2);
    window_.SetRunning(false);
}

int Relay::StartUnattended() {
    BeginOpening(true);
    return opening_ == 0 ? failedChannel_ : 0;
}

// Channel 1, then channel 2, each once the one before is open; channel 1 is undone when
// channel 2 cannot be opened. With `retryClients` (the service's start), a client channel
// that cannot connect keeps trying instead, if it has RETRY.
void Relay::BeginOpening(bool retryClients) {
    run_ = RunSettings::From(window_);
    blockHooks_.clear();
    for (TrafficHook* hook : hooks_) {
        if (hook->HearsBlocks(run_)) blockHooks_.push_back(hook);
    }
    GetChannel(1).tls.reset();
    GetChannel(2).tls.reset();
    retryClients_ = retryClients;
    failedChannel_ = 0;
    whyStopped_ = StopReason{};
    for (int n : {1, 2}) {
        if (!SettingsUsable(n)) {
            failedChannel_ = n;
            window_.OpenFailed(n);
            return;
        }
    }
    features_->faults.TakeSettings();
    features_->decode.TakeSettings();
    if (run_.pairMode) {
        OpenPairs();
        return;
    }
    opening_ = 1;
    ContinueOpening();
}

void Relay::ContinueOpening() {
    while (opening_ != 0 && opening_ <= 2) {
        const int n = opening_;
        const Outcome outcome = OpenChannel(n, Channel::Attempt::Opening);
        if (outcome == Outcome::Pending) {
            window_.SetRunning(true);  // 切断 ends the attempt
            return;
        }
        if (outcome == Outcome::Failed) {
            ChannelFailed(n);
            return;
        }
        ++opening_;
    }
    if (opening_ > 2) {
        opening_ = 0;
        ResumeAccepting();
        window_.SetRunning(true);
    }
}

// Clients of a server channel wait in its listen queue while the other channel is still
// being opened: a block read from them then would have nowhere to go.
void Relay::ResumeAccepting() {
    for (int n : {1, 2}) {
        Channel& channel = GetChannel(n);
        if (channel.listener) {
            channel.listener->Socket().SetReading(true);
        }
    }
}

// Channel n is open: the opening goes on with the next channel.
void Relay::ChannelOpened(int n) {
    window_.SetChannelLocked(n, true);
    Channel& channel = GetChannel(n);
    const Channel::Attempt attempt = channel.attempt;
    channel.attempt = Channel::Attempt::None;
    if (run_.pairMode) {
        // Only the listener of a pair-mode run opens through here.
        opening_ = 0;
        window_.SetChannelLocked(OtherChannel(n), true);
        window_.SetRunning(true);
        return;
    }
    if (attempt == Channel::Attempt::Opening ||
        (opening_ == n && attempt == Channel::Attempt::None)) {
        if (opening_ == n) {
            ++opening_;
            ContinueOpening();
        }
        return;
    }
    window_.SetRunning(true);  // a reconnect or a retry got through
}

// Channel n could not be opened (its line is logged). `ending`: the close that led to the
// attempt, passed on to the connections it closes.
void Relay::ChannelFailed(int n, const Ending& ending) {
    Channel& channel = GetChannel(n);
    const Channel::Attempt attempt = channel.attempt;
    channel.attempt = Channel::Attempt::None;
    const bool client = !run_.Of(n).server;
    if (opening_ == n) {
        if (retryClients_ && client && StartRetry(n)) {
            window_.SetChannelLocked(n, true);
            ++opening_;
            ContinueOpening();
            return;
        }
        opening_ = 0;
        window_.SetChannelLocked(n, false);
        if (n == 2) {
            CloseChannel(1, ending);
        }
        failedChannel_ = n;
        window_.SetRunning(false);
        window_.OpenFailed(n);
        return;
    }
    if (attempt == Channel::Attempt::Reconnect || attempt == Channel::Attempt::Retry) {
        if (StartRetry(n)) {
            return;  // the outage goes on
        }
        // No timer for the next attempt: the relay stops, as without RETRY.
        CloseChannel(n, ending);
        CloseChannel(OtherChannel(n), ending);
        window_.SetRunning(false);
        window_.OpenFailed(n);
    }
}

Relay::Outcome Relay::OpenChannel(int n, Channel::Attempt attempt) {
    if (run_.Of(n).server) {
        return OpenListener(n);
    }
    GetChannel(n).attempt = attempt;
    if (attempt == Channel::Attempt::Opening && !run_.Of(n).serial) {
        WarnUnverified(n);
    }
    const Outcome outcome =
        run_.Of(n).serial ? OpenSerial(n, attempt) : ConnectClient(n, 0, attempt);
    if (outcome != Outcome::Failed) {
        window_.SetChannelLocked(n, true);
    }
    if (outcome == Outcome::Open) {
        GetChannel(n).attempt = Channel::Attempt::None;
    }
    return outcome;
}

}  // namespace kavrel
