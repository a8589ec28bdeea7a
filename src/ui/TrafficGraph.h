#pragma once
// The 通信状況 window's graph: bytes per second in each direction and the number of
// connections over the last five minutes (Qt Charts). The byte axis picks its unit from the
// largest flow shown. Window's thread only.

#include <QChartView>
#include <QString>
#include <chrono>
#include <deque>

class QLineSeries;
class QDateTimeAxis;
class QValueAxis;

namespace kavrel {

class TrafficGraph : public QChartView {
    Q_OBJECT
  public:
    static constexpr std::chrono::minutes kSpan{5};

    explicit TrafficGraph(QWidget* parent = nullptr);

    // One sample at `whenMs` (wall clock, ms since the epoch); samples older than kSpan go.
    void Add(qint64 whenMs, double flow12, double flow21, int connections);
    void Clear();

    // Inspection: the plotted points (in the axis' unit) and the byte axis' title.
    const QLineSeries* Flow12() const { return flow12_; }
    const QLineSeries* Flow21() const { return flow21_; }
    const QLineSeries* Connections() const { return connections_; }
    QString ByteAxisTitle() const;

  private:
    struct Sample {
        qint64 whenMs;
        double flow12;
        double flow21;
        int connections;
    };
    // `dropped` points left the span since the last call; -1 plots everything again.
    void Plot(int dropped);

    std::deque<Sample> samples_;
    double unitSize_ = 0;  // of the plotted points
    QLineSeries* flow12_;
    QLineSeries* flow21_;
    QLineSeries* connections_;
    QDateTimeAxis* time_;
    QValueAxis* bytes_;
    QValueAxis* count_;
};

}  // namespace kavrel
