#pragma once
// The companion's 会話 page: a connection chosen from the open ones (a pair as one entry),
// and its conversation (ConversationModel) from the log's history, followed live twice a
// second while the page is shown. A conversation stays readable after its connection ends,
// for as long as the history holds its lines.
//
// Thread: the window's only.

#include <QTimer>
#include <QWidget>
#include <cstdint>

#include "log/LogHistory.h"
#include "relay/RelayStatus.h"
#include "ui/ConversationModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QTableView;

namespace kavrel {

class ConversationPage : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kRefreshPeriod{500};

    ConversationPage(const RelayStatus& status, const LogHistory& history,
                     QWidget* parent = nullptr);

    // Connection `id` (either end of a pair) is the one shown; false when it is not open.
    bool ShowConnection(std::uint64_t id);
    // Reads the open connections and the history's new lines now; the timer calls it.
    void Refresh();

    // Inspection.
    QComboBox* Choice() const { return choice_; }
    QCheckBox* HexChoice() const { return hex_; }
    QTableView* Table() const { return table_; }
    const ConversationModel& Model() const { return model_; }
    bool Refreshing() const { return timer_.isActive(); }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void ReadConnections();
    void Choose(int index);

    const RelayStatus& status_;
    const LogHistory& history_;
    ConversationModel model_;
    QComboBox* choice_;
    QCheckBox* hex_;
    QLabel* note_;
    QTableView* table_;
    QTimer timer_;
};

}  // namespace kavrel
