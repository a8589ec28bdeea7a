#pragma once
// How a serial port is to speak: its speed, character frame, flow control and the two
// lines it raises.

namespace kavrel {

struct SerialLine {
    enum class Parity { None, Even, Odd, Mark, Space };
    enum class Flow { None, RtsCts, XonXoff };

    int baud = 9600;
    int dataBits = 8;  // 5..8
    Parity parity = Parity::None;
    int stopBits = 1;  // 1 or 2
    Flow flow = Flow::None;
    // Raised at open (a device that has no modem lines, such as a pseudo-terminal, ignores
    // them); lowered when false.
    bool dtr = true;
    bool rts = true;

    // A speed the system can set: 300 up to 921600 among the usual ones.
    static bool UsableBaud(int baud);
};

}  // namespace kavrel
