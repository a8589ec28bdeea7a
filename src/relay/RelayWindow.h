#pragma once
// What the relay asks of its window, in the relay's terms: the settings to start from and
// what to show. The main window implements it with its controls, the service without
// them; tests fake it. Everything runs on the relay's thread.

#include "relay/SettingsValues.h"

namespace kavrel {

class RelayWindow {
  public:
    virtual ~RelayWindow() = default;
    // The settings as last read from the controls: the relay takes what a run needs when
    // its channels open, and reads only the display option on each block.
    virtual const SettingsValues& Settings() const = 0;
    // Whether channel n is to be a server; otherwise it is a client.
    virtual bool IsServer(int channel) const = 0;
    // An open channel's settings may not change until it is closed again.
    virtual void SetChannelLocked(int channel, bool locked) = 0;
    // Running: the relay can be disconnected, not connected; stopped: the reverse.
    virtual void SetRunning(bool running) = 0;
    // One reception notice: the tray icon shows its other picture.
    virtual void ToggleTrayIcon() = 0;
    // Opening the channels failed at channel n (after its error line), however long the
    // attempt took; the relay is stopped.
    virtual void OpenFailed(int /*channel*/) {}
    // Faults were switched on or off; `any`: some fault is on now.
    virtual void FaultsChanged(bool /*any*/) {}
};

}  // namespace kavrel
