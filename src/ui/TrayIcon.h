#pragma once
// The main window's icon in the notification area. The record is kept here for the
// window's life; the desktop sees it through QSystemTrayIcon when it has a tray. The record
// flips on every reception notice, the picture on the desktop follows at most every 100 ms.
// Events of the desktop icon reach `onEvent` as the mouse message numbers of the tray
// notice (0x201 for a press of the left button). Window's thread only.

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "ui/TrayRecord.h"

namespace kavrel {

class TrayIcon : public QObject {
    Q_OBJECT
  public:
    static constexpr std::intptr_t kLeftButtonDown = 0x201;
    static constexpr std::intptr_t kLeftButtonDoubleClick = 0x203;
    static constexpr std::intptr_t kRightButtonUp = 0x205;
    static constexpr std::intptr_t kMiddleButtonUp = 0x208;

    explicit TrayIcon(std::function<void(std::intptr_t)> onEvent, QObject* parent = nullptr);
    ~TrayIcon() override;

    // Adds the icon once: counter 0, picture 133, tip = `titleCp932` cut to 63 bytes.
    void Add(std::string_view titleCp932);
    // One reception notice: advance the counter, even shows 133, odd 134.
    void Toggle();
    // Removes the icon from the desktop; the record stays as it was.
    void Remove();
    void SetShown() { record_.shown = true; }

    const TrayRecord& Record() const { return record_; }
    // True when a desktop tray shows the icon.
    bool OnDesktop() const { return desktop_ != nullptr; }
    static bool DesktopHasTray();

  private:
    void ShowPictureOnDesktop();
    void OnActivated(QSystemTrayIcon::ActivationReason reason);

    std::function<void(std::intptr_t)> onEvent_;
    TrayRecord record_;
    QIcon pictures_[2];
    std::unique_ptr<QSystemTrayIcon> desktop_;
    QTimer pictureTimer_;
};

}  // namespace kavrel
