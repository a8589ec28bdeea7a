#pragma once
// The 通信状況 window's table: one row per open connection with its counters, kept in step
// with the relay by connection id, so a view's selection and sort survive each update.
// Sorting views sort by kSortRole (numbers as numbers). Window's thread only.

#include <QAbstractTableModel>
#include <QDateTime>
#include <QLocale>
#include <ctime>
#include <vector>

#include "relay/RelayCounters.h"

namespace kavrel {

class ConnectionTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column {
        kId,
        kChannel,
        kPeer,
        kMode,
        kSince,
        kBytesReceived,
        kBlocksReceived,
        kBytesSent,
        kBlocksSent,
        kLastReceived,
        kLastSent,
        kWaiting,
        kQueued,       // QUEUE=1: a client's requests waiting
        kReply,        // the last reply time
        kReplyMedian,  // the median and the 99th percentile of its reply times
        kReplyP99,
        kUnanswered,  // requests without a reply within REPLYTIMEOUT (framing on)
        kColumnCount
    };
    static constexpr int kSortRole = Qt::UserRole;
    static constexpr int kStuckRole = Qt::UserRole + 1;  // bytes waiting for too long

    explicit ConnectionTableModel(QObject* parent = nullptr);

    // The connections as they are now; `now` and `wallNow` read at the same moment.
    void Update(std::vector<ConnectionStatus> connections, CounterClock::time_point now,
                std::time_t wallNow);
    const ConnectionStatus& At(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    // Whether any row has a queue (QUEUE=1) or pairs its requests (framing on): the window
    // shows those columns only then.
    bool AnyQueued() const;
    bool AnyPaired() const;
    // Whether any row is a pair's end: in hub mode every row would say ハブ, which the top
    // line says already.
    bool AnyInPairs() const;
    // A column's usual widest text (a count of a busy hour, a time, a LAN address), which
    // it is at least as wide as, so that the figures do not widen it as they grow.
    static QString SampleText(int column);
    // The 接続時刻 text of `since`, read at `now`.
    static QString SinceText(const QDateTime& since, const QDateTime& now);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  private:
    QString Text(const ConnectionStatus& c, int column) const;
    QVariant SortKey(const ConnectionStatus& c, int column) const;
    QString AgoText(CounterClock::time_point then) const;
    QString MillisecondsText(std::chrono::nanoseconds time) const;

    std::vector<ConnectionStatus> rows_;
    CounterClock::time_point now_{};
    std::time_t wallNow_ = 0;
    QLocale numbers_;
};

}  // namespace kavrel
