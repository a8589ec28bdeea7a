#pragma once
// The log list as the log store sees it. The items live here, in code page 932, and change
// at once; the list widget follows at a bounded rate (kSyncInterval), because lines can
// come thousands of times a second and laying out and drawing the list for each would
// cost far more than relaying the data they describe. Runs on the window's thread.

#include <QObject>
#include <chrono>
#include <deque>
#include <string>
#include <string_view>

#include "log/LogView.h"
#include "platform/Cp932Codec.h"

class QListWidget;
class QString;
class QTimer;

namespace kavrel {

class LogListView : public LogView {
  public:
    static constexpr std::chrono::milliseconds kSyncInterval{40};
    // While lines come so fast that every shown row is replaced between two syncs, the list
    // follows at this rate instead: nobody reads it at that speed, and drawing it is most of
    // what the window costs then.
    static constexpr std::chrono::milliseconds kFloodSyncInterval{200};

    // `list` is not owned; `context` owns the timer.
    LogListView(QListWidget* list, QObject* context);

    void AddItem(std::string_view bytes) override;
    int Count() const override { return static_cast<int>(items_.size()); }
    void DeleteItem(int index) override;
    void Select(int index) override;
    void Clear() override;

    // Brings the widget up to date now.
    void Sync();
    // The item that row `row` of the widget shows, which may lag the items by one sync;
    // -1 when it shows none or cannot tell.
    int ItemOfRow(int row) const;
    // How long after a change the widget follows, as the last sync found the flow of lines.
    std::chrono::milliseconds SyncInterval() const;

  private:
    void Schedule();
    QString Decode(const std::string& bytes);

    QListWidget* list_;
    QTimer* timer_;
    Cp932Codec codec_;
    std::deque<std::string> items_;
    int selected_ = -1;
    // Changes since the last sync: lines dropped from the front, lines added at the end,
    // or anything else, which rebuilds the widget.
    int droppedFront_ = 0;
    int appended_ = 0;
    bool rebuild_ = false;
};

}  // namespace kavrel
