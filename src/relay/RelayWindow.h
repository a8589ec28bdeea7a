#pragma once
// What the relay asks of the main window. KavrelDlg implements it; tests fake it.
// Everything runs on the window's thread.

#include "relay/WindowValues.h"

namespace kavrel {

class RelayWindow {
  public:
    virtual ~RelayWindow() = default;
    // Controls into Values() (UpdateData TRUE) and back (UpdateData FALSE).
    virtual void ReadValues() = 0;
    virtual void WriteValues() = 0;
    virtual WindowValues& Values() = 0;
    virtual void EnableControl(int id, bool enable) = 0;
    virtual bool IsChecked(int id) const = 0;
    // One reception notice: the tray icon shows its other picture.
    virtual void ToggleTrayIcon() = 0;
};

}  // namespace kavrel
