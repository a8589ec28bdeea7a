#pragma once
// Faults put on purpose into one direction of the relay (toward channel 1's peers or toward
// channel 2's), for testing how a host or a device copes with a bad link. Every value 0 is
// off; the keys are those of the settings file's [FAULT1] and [FAULT2] sections and of the
// control interface.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel {

// Where a fault ends a connection: after `count` bytes sent or seconds open, closed in order
// or reset; `count` 0: never. `key` names the fault in its line ("RESETAFTER").
struct FaultEnd {
    std::int64_t count = 0;
    bool reset = false;
    std::string_view key;
    // "RESETAFTER=100"
    std::string Named() const;
};

struct LinkFaults {
    std::int32_t delay = 0;       // DELAY: ms each block waits
    std::int32_t jitter = 0;      // JITTER: ± ms on the delay, order kept
    std::int32_t rate = 0;        // RATE: bytes per second
    std::int32_t slice = 0;       // SLICE: bytes at most per send
    std::int32_t sliceGap = 0;    // SLICEGAP: ms between slices
    bool hang = false;            // HANG: nothing more goes, connections stay open
    std::int64_t closeAfter = 0;  // CLOSEAFTER: bytes, then closed in order
    std::int64_t resetAfter = 0;  // RESETAFTER: bytes, then reset
    std::int32_t closeTime = 0;   // CLOSETIME: seconds open, then closed in order
    std::int32_t resetTime = 0;   // RESETTIME: seconds open, then reset
    bool refuse = false;          // REFUSE: new connections closed at once
    std::int32_t dropFirst = 0;   // DROPFIRST: the first n new connections closed at once
    double flip = 0;              // FLIP: share of blocks with one bit flipped

    // Any fault that acts on the bytes a connection sends.
    bool OnOutput() const {
        return delay > 0 || jitter > 0 || rate > 0 || slice > 0 || sliceGap > 0 || hang ||
               closeAfter > 0 || resetAfter > 0 || flip > 0;
    }
    // A time limit on each connection's life, kept by the relay beside the output.
    bool OnTime() const { return closeTime > 0 || resetTime > 0; }
    bool Any() const { return OnOutput() || OnTime() || refuse || dropFirst > 0; }
    // The byte count's end (CLOSEAFTER, RESETAFTER) and the time's (CLOSETIME, RESETTIME):
    // whichever comes first, a reset when both come at once.
    FaultEnd ByteEnd() const;
    FaultEnd TimeEnd() const;
    // "DELAY=100 JITTER=10", the faults that are on, in the keys' order; empty when none.
    std::string Describe() const;
    bool operator==(const LinkFaults&) const = default;
};

// The keys in their order.
inline constexpr std::string_view kFaultKeys[] = {
    "DELAY",      "JITTER",    "RATE",      "SLICE",  "SLICEGAP",  "HANG", "CLOSEAFTER",
    "RESETAFTER", "CLOSETIME", "RESETTIME", "REFUSE", "DROPFIRST", "FLIP"};

// Sets `key` (one of kFaultKeys, any letter case) from its text: a whole number from 0
// (HANG and REFUSE 0 or 1), FLIP a decimal from 0 to 1. False when the key is unknown or
// the text is no such value; `faults` is then unchanged.
bool SetFault(LinkFaults& faults, std::string_view key, std::string_view text);
// The value of `key` as text ("0" when off).
std::string FaultValue(const LinkFaults& faults, std::string_view key);

}  // namespace kavrel
