#pragma once
// The main window's values exchanged with its controls. Texts are code page 932.

#include <cstdint>
#include <string>

namespace kavrel {

struct WindowValues {
    std::int32_t hexDisplay = 0;      // check box 1022
    std::int32_t iconifyAtStart = 0;  // check box 1000
    std::string address1;             // edit 1018
    std::string address2;             // edit 1020
    std::string port1;                // edit 1017
    std::string port2;                // edit 1019
    std::int32_t autoConnect = 0;     // check box 1009
    std::int32_t autoSave = 0;        // check box 1005

    std::string& Address(int channel) { return channel == 1 ? address1 : address2; }
    std::string& Port(int channel) { return channel == 1 ? port1 : port2; }
    const std::string& Address(int channel) const { return channel == 1 ? address1 : address2; }
    const std::string& Port(int channel) const { return channel == 1 ? port1 : port2; }
};

}  // namespace kavrel
