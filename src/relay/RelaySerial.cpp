// A serial channel: its device opened as the channel's one connection, and its loss.

#include <cerrno>
#include <string>

#include "log/LogCatalogue.h"
#include "platform/SerialPort.h"
#include "platform/SystemErrorText.h"
#include "relay/Relay.h"

namespace kavrel {
namespace {

std::string FailureText(const SerialOpening& opening, const ChannelRun& settings) {
    switch (opening.failure) {
        case SerialOpening::Failure::NotTerminal:
            return SerialNotTerminalText(settings.device);
        case SerialOpening::Failure::Busy:
            return SerialBusyText(settings.device);
        case SerialOpening::Failure::SpeedRefused:
            return SerialSpeedRefusedText(settings.line.baud);
        case SerialOpening::Failure::None:
        case SerialOpening::Failure::Open:
        case SerialOpening::Failure::Configure:
            break;
    }
    return SystemErrorText(opening.error);
}

}  // namespace

// Opened at once or not at all: a device that cannot be opened now is tried again by the
// channel's RETRY, and the same failure is not logged again while the outage lasts.
Relay::Outcome Relay::OpenSerial(int n, Channel::Attempt attempt) {
    Channel& channel = GetChannel(n);
    const ChannelRun& settings = run_.Of(n);
    SerialOpening opening = OpenSerialPort(settings.device, settings.line);
    auto connection = std::make_unique<Connection>(reactor_, this, n);
    if (opening.failure == SerialOpening::Failure::None &&
        !connection->Transport().AttachDevice(std::move(opening.fd), settings.address)) {
        opening.failure = SerialOpening::Failure::Open;
        opening.error = connection->LastError();
    }
    if (opening.failure != SerialOpening::Failure::None) {
        ++channel.counters.connectFailures;
        const std::string reason = FailureText(opening, settings);
        whyStopped_ = StopReason{n, settings.address, settings.port, opening.error, reason};
        if (attempt != Channel::Attempt::Retry || reason != channel.outageError) {
            line_ = whyStopped_.ErrorLine();
            Log(line_);
        }
        channel.outageError = reason;
        return Outcome::Failed;
    }
    Connection& c = *connection;
    channel.lineInForce = settings.line;
    channel.connections.Put(0, std::move(connection));
    MarkOpen(channel, c);
    ++channel.counters.connectSuccesses;
    channel.outageError.clear();
    line_ = FormatLogLine(LogEntry::OpenOk, n, settings.address, settings.port);
    Log(line_);
    UpdateReadingOf(&c);
    TellOpened(c, false);
    return Outcome::Open;
}

// The device is gone (unplugged, its far side closed) or failed: its Closed line is logged;
// the reason follows as an *ER* line. With RETRY the channel opens the same path again
// when it is back; without it the relay stops, as when a client channel's peer is gone.
void Relay::SerialLost(int n, const Ending& ending) {
    Channel& channel = GetChannel(n);
    const ChannelRun& settings = run_.Of(n);
    const int cause = ending.error != 0 ? ending.error : EIO;
    const std::string reason = SystemErrorText(cause);
    whyStopped_ = StopReason{n, settings.address, settings.port, cause, reason};
    line_ = whyStopped_.ErrorLine();
    Log(line_);
    channel.outageError = reason;
    channel.attempt = Channel::Attempt::None;
    if (StartRetry(n)) {
        return;
    }
    CloseChannel(n, ending);
    CloseChannel(OtherChannel(n), ending);
    window_.SetRunning(false);
    window_.OpenFailed(n);
}

}  // namespace kavrel
