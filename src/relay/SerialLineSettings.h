#pragma once
// A serial channel's keys read into the line its port is opened with. A value that cannot
// be read whole keeps the channel closed: the fault's text names the key and its value.

#include <string>

#include "platform/SerialLine.h"
#include "relay/SettingsValues.h"

namespace kavrel {

// Fills `line` from `texts` (an absent key keeps its default: 9600 8N1, no flow control,
// DTR and RTS raised). Returns the OpenError text of the first key that cannot be used, or
// empty when all can; DEVICE must be given.
std::string ReadSerialLine(const SerialTexts& texts, SerialLine* line);
// The same without DEVICE: the line a terminal server's port is set to (RFC 2217).
std::string ReadLineKeys(const SerialTexts& texts, SerialLine* line);

// What a serial channel's lines show where a peer's address stands: the device's base
// name (ttyUSB0, usb-FTDI_...-if00-port0).
std::string DeviceShownName(const std::string& path);

}  // namespace kavrel
