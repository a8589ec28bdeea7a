#pragma once
// The tray icon as the program keeps it, whether or not the desktop shows it.

#include <cstdint>
#include <string>

namespace kavrel {

struct TrayRecord {
    static constexpr std::size_t kTipBytes = 63;  // plus a terminator, as the record holds it

    bool added = false;            // between the add and the removal
    int picture = 0;               // icon id, 133 or 134 once added
    std::string tip;               // code page 932, at most kTipBytes
    std::uint32_t receptions = 0;  // reception notices since the add; wraps
    bool shown = false;            // set by the first left press on the icon, never cleared
};

}  // namespace kavrel
