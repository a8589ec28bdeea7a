#pragma once
// Each channel's totals since the start, one column per channel. Window's thread only.

#include <QTableWidget>

#include "relay/RelayCounters.h"

namespace kavrel {

class ChannelTotalsView : public QTableWidget {
    Q_OBJECT
  public:
    explicit ChannelTotalsView(QWidget* parent = nullptr);
    void Show(const ChannelCounters& one, const ChannelCounters& two);
};

}  // namespace kavrel
