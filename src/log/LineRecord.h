#pragma once
// A log line as the pipelines that gather logs want it: its facts one by one, in UTF-8,
// made from what the log was handed (the moment, the block's bytes) and, for what only the
// line's head says (its kind, channel, peer and port), from the catalogue's fixed form of
// the head. kavreld's OUTPUT=JSON writes it as one JSON object a line; the journal takes
// the same fields as its own. Immutable; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "log/Cp932Utf8Table.h"
#include "log/DataBlock.h"
#include "log/LineTime.h"

namespace kavrel {

struct LineRecord {
    std::string time;      // ISO 8601 with milliseconds and the zone; empty when unknown
    std::string event;     // "received", "sent", "connected", "disconnected", "error",
                           // "typed", "answered", "fault" or "other"
    std::string instance;  // the settings file's instance, empty for the default one
    int channel = 0;       // 1 or 2; 0 for a line of no channel
    std::string peer;      // the address field, unpadded
    std::string port;      // the port field, unpadded
    bool hasData = false;  // a Received or Sent line: the next three tell its block
    std::size_t byteCount = 0;
    std::string hex;   // the block's bytes, two lower-case digits each
    std::string text;  // the block as the line shows it
    std::string line;  // the whole line, as the day file holds it (without its stamp)
};

// ISO 8601 of `at` with milliseconds and the local zone's offset ("2027-01-04T09:00:00.123+09:00").
std::string IsoTime(const LineTime& at);

// The record of the line `head` + the display text of `data` (null for a plain line),
// logged at `at` (null: unknown).
LineRecord MakeLineRecord(const LineTime* at, std::string_view head, const DataBlock* data,
                          std::string_view instance, const Cp932Utf8Table& table);

// One JSON object, without a line end; only the fields a line has (no peer for a line of
// none, no bytes for a plain line).
std::string JsonLine(const LineRecord& record);
// A line of UTF-8 text for the output alone (a status report's) as one JSON object of event
// "report", without a line end.
std::string JsonReportLine(std::string_view utf8, std::string_view instance);

}  // namespace kavrel
