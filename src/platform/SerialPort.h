#pragma once
// Opening a serial port for a channel: non-blocking, never as the controlling terminal, in
// raw mode with the line's speed and frame, and held alone: TIOCEXCL refuses other opens
// of the terminal, and an exclusive flock tells a second program (or a second relay) that
// honours the same lock, root included, that the device is taken. The descriptor is then
// carried like a connected stream (TcpSocket::AttachDevice).

#include <termios.h>

#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/SerialLine.h"

namespace kavrel {

struct SerialOpening {
    enum class Failure {
        None,
        Open,          // the path could not be opened: `error` says why
        NotTerminal,   // it is no terminal device
        Busy,          // another program holds it
        Configure,     // the system refused the line's settings: `error` says why
        SpeedRefused,  // the device kept another speed than the one asked for
    };
    FileDescriptor fd{-1};
    Failure failure = Failure::None;
    int error = 0;  // errno of the failed step
};

SerialOpening OpenSerialPort(const std::string& path, const SerialLine& line);

// The line's settings over a terminal's: raw bytes both ways (no echo, no line editing, no
// signals, no translation), a read taking what has come.
void ApplySerialLine(termios& settings, const SerialLine& line);

// Sets an open port's line anew (an RFC 2217 client's wish): 0, or the errno of the step
// that failed (EINVAL when the device kept another speed).
int SetSerialLine(int fd, const SerialLine& line);

// The modem lines a port's device reports; `known` false when it has none (a
// pseudo-terminal) or the descriptor is gone.
struct ModemLines {
    bool known = false;
    bool cts = false;
    bool dsr = false;
    bool dcd = false;
};
ModemLines ReadModemLines(int fd);

// The serial devices present, stable names first: /dev/serial/by-id/*, then /dev/ttyUSB*,
// /dev/ttyACM* and /dev/ttyS*, each group in name order.
std::vector<std::string> SerialDevicesPresent();

}  // namespace kavrel
