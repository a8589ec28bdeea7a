#pragma once
// The 通信状況 window: the open connections with their counters (a sortable table, rows
// whose bytes have waited too long marked), a graph of the last five minutes' flow and each
// channel's totals. It reads the relay only through RelayStatus, about twice a second and
// only while it is shown: closed, it costs nothing. Window's thread only; it keeps a
// reference to the status, which must outlive it.

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <optional>

#include "relay/RelayCounters.h"
#include "relay/RelayStatus.h"

class QLabel;
class QSortFilterProxyModel;
class QSplitter;
class QTableView;

namespace kavrel {

class ChannelTotalsView;
class ConnectionTableModel;
class TrafficGraph;

class StatusWindow : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kRefreshPeriod{500};
    static constexpr std::chrono::seconds kGraphStep{1};

    // `suffix` names the instance in the title. A parent keeps it as a window of its own.
    StatusWindow(const RelayStatus& status, const QString& suffix, QWidget* parent = nullptr);
    ~StatusWindow() override;

    // Reads the status now with the clocks' current readings; the timer calls it.
    void Refresh();
    // Reads the status as at `now` and `wall` (one moment on both clocks).
    void Sample(CounterClock::time_point now, std::chrono::system_clock::time_point wall);
    bool Refreshing() const { return timer_.isActive(); }
    // Says which way the relay forwards: in pairs (true) or as a hub.
    void ShowMode(bool pair);
    // The client size its content asks for: every column wide enough for its heading and
    // its usual figures, the table twenty rows high, the graph below it.
    QSize ContentSize() const;
    int HiddenColumnRoom(int column) const;

    // Inspection.
    const ConnectionTableModel& Connections() const { return *model_; }
    QTableView* Table() const { return table_; }
    const TrafficGraph& Graph() const { return *graph_; }
    const ChannelTotalsView& Totals() const { return *totals_; }
    const QLabel* ModeLabel() const { return mode_; }
    // Each rule's answered count, hidden while there is no rule.
    const QLabel* RulesLabel() const { return rules_; }
    // The actions of a row's context menu for the connection of table row `row` (as shown,
    // sorted): its entries' texts, and the entry `text` triggered when given.
    QStringList RowMenu(int row, const QString& trigger = QString());

  signals:
    // A row's context menu: typed bytes to this connection, or closing it.
    void SendRequested(quint64 id, int channel, const QString& peer, int port);
    void CloseRequested(quint64 id);
    // The row's context menu: the connection's conversation in 会話.
    void ConversationRequested(quint64 id);

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void WidenColumns();
    void CapPeerColumn();
    void WidenCounts();
    void WidenToSamples();
    void ShowColumnsThatApply();
    void FitTableHeight();
    void ShowRuleCounts();
    void OpenRowMenu(const QPoint& where);

    const RelayStatus& status_;
    QTimer timer_;
    ConnectionTableModel* model_;
    QSortFilterProxyModel* sorted_;
    QTableView* table_;
    TrafficGraph* graph_;
    ChannelTotalsView* totals_;
    QLabel* mode_;
    QLabel* rules_;
    QSplitter* split_ = nullptr;
    bool splitMoved_ = false;
    // The graph's previous point, for the rates.
    struct Previous {
        CounterClock::time_point when;
        std::uint64_t received[2];
    };
    std::optional<Previous> previous_;
    bool sized_ = false;  // the columns have had their first fitting
};

}  // namespace kavrel
