#pragma once
// The line the service writes to standard error when it starts, so that whoever started it
// sees which instance runs, which settings file it read (or that it runs on the defaults),
// and where each channel listens or connects. UTF-8, without the line feed.

#include <string>

#include "platform/InstanceInfo.h"
#include "relay/RelaySettings.h"

namespace kavrel {

// What became of the settings file: read, missing (the defaults), or unreadable (the
// defaults too), with the system's reason.
struct SettingsFileState {
    enum class Kind { Read, Missing, Unreadable };
    Kind kind = Kind::Missing;
    std::string reason;  // Unreadable: the system's text, UTF-8
};
SettingsFileState InspectSettingsFile(const std::string& path);

// A text from the settings file (code page 932) in UTF-8 as a log line shows it: the
// service's own lines reach a terminal too.
std::string ShownSettingsText(const std::string& text);

// `controlAddress`: [SERVICE] CONTROL, which the line names while the control interface,
// which can send into the traffic and close connections, is on.
std::string ServiceStartLine(const std::string& programName, const InstanceInfo& info,
                             const SettingsFileState& file, const RelaySettings& settings,
                             const std::string& controlAddress = std::string());

}  // namespace kavrel
