#pragma once
// The window program's composition root: the reactor, the clock, the main window (the
// view), the log store over the window's list, the relay that tells the window what it
// shows, the control the companion windows act through and the tray icon, made in that
// order and handed to the window. Window's thread only; one per process.

#include <memory>

#include "log/LogStore.h"
#include "log/SystemClock.h"
#include "platform/InstanceInfo.h"
#include "platform/LoopHandOver.h"
#include "platform/Reactor.h"
#include "relay/Relay.h"
#include "relay/RelayControl.h"
#include "ui/MainWindow.h"
#include "ui/TrayIcon.h"

namespace kavrel {

class WindowRoot {
  public:
    explicit WindowRoot(const InstanceInfo& info);
    WindowRoot(const WindowRoot&) = delete;
    WindowRoot& operator=(const WindowRoot&) = delete;

    MainWindow& Window() { return *window_; }

  private:
    Reactor reactor_;
    LoopHandOver offLoop_{reactor_};  // outlives the windows that offload to it
    SystemClock clock_;
    // Before the store, which fills its list, and after it when they end: the capture file
    // the window keeps outlives the relay that writes it.
    std::unique_ptr<MainWindow> window_;
    LogStore store_;
    Relay relay_;
    RelayControlOver control_{relay_};
    TrayIcon tray_;
};

}  // namespace kavrel
