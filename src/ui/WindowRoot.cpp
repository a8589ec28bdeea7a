#include "ui/WindowRoot.h"

namespace kavrel {

WindowRoot::WindowRoot(const InstanceInfo& info)
    : window_(std::make_unique<MainWindow>(info)),
      store_(window_->LogItems(), info.logDirectory, window_->Values().autoSave, clock_),
      relay_(reactor_, *window_, store_),
      tray_([window = window_.get()](QSystemTrayIcon::ActivationReason reason) {
          window->OnTrayActivated(reason);
      }) {
    relay_.SetClock(&clock_);
    window_->Attach({reactor_, offLoop_, clock_, store_, relay_, control_, tray_});
}

}  // namespace kavrel
