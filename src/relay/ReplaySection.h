#pragma once
// The [REPLAY] section of the settings file, with which kavreld starts a replay:
//
//   [REPLAY]
//   CAPTURE=captures/20261218_Duvane.pcap   the capture (relative: to the settings file's folder)
//   STREAM=3                                the conversation's number as listed
//   CHANNEL=1                               where the side that stays connects (1 or 2)
//   SIDE=SERVER|CLIENT                      the recorded side Kavrel stands in for
//   TIMING=RECORDED|NOW                     the recorded delays, or each answer at once
//
// No section, or no CAPTURE=: no replay. Read whole or not at all: the error names the key
// and why, and the service does not start.

#include <string>
#include <vector>

#include "relay/ReplayState.h"
#include "traffic/RecordedConversation.h"

namespace kavrel {

struct ReplaySetup {
    bool on = false;
    std::string capture;  // the path as used
    int stream = 0;
    ReplaySettings settings;
    std::vector<RecordedTurn> turns;
    std::string skipped;  // UTF-8: the capture's packets left out, none of the conversation's
    std::string error;    // UTF-8: "[REPLAY] STREAM=x: why"; empty when read
    bool Ok() const { return error.empty(); }
};

ReplaySetup ReadReplaySection(const std::string& settingsPath);

}  // namespace kavrel
