#pragma once
// What the relay tells whoever shows it, and where a run's settings come from. The main
// window is both, the service too (without controls), tests fake it. Everything runs on
// the relay's thread.

#include "relay/SettingsValues.h"

namespace kavrel {

// The relay tells, never asks: its state, its channels' locks, each reception, a failed
// opening and faults switched. Each has nothing to do unless an observer wants it.
class RelayObserver {
  public:
    virtual ~RelayObserver() = default;
    // Running: the relay can be disconnected, not connected; stopped: the reverse.
    virtual void SetRunning(bool /*running*/) {}
    // An open channel's settings may not change until it is closed again.
    virtual void SetChannelLocked(int /*channel*/, bool /*locked*/) {}
    // A connection has something to read (the window's tray icon shows its other picture).
    virtual void OnReception() {}
    // Opening the channels failed at channel n (after its error line), however long the
    // attempt took; the relay is stopped.
    virtual void OpenFailed(int /*channel*/) {}
    // Faults were switched on or off; `any`: some fault is on now.
    virtual void FaultsChanged(bool /*any*/) {}
};

class RelayWindow : public RelayObserver {
  public:
    // The settings as last read from the controls: the relay takes what a run needs when
    // its channels open (RunSettings), and nothing while it runs; a change of the display
    // style while it runs is told (Relay::SetDisplayStyle).
    virtual const SettingsValues& Settings() const = 0;
    // Whether channel n is to be a server; otherwise it is a client.
    virtual bool IsServer(int channel) const = 0;
};

}  // namespace kavrel
