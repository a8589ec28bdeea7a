#pragma once
// The 障害試験 window: each fault of each direction with its switch and value, applied to
// the relay at once (a switch as it is clicked, a value as its editing ends), and kept in
// the window's settings so that the next 接続 keeps them.

#include <QDialog>
#include <functional>

#include "relay/LinkFaults.h"

class QCheckBox;
class QDoubleSpinBox;
class QSpinBox;

namespace kavrel {

class RelayControl;

class FaultWindow : public QDialog {
  public:
    // `applied` hears the faults of a direction each time they change.
    FaultWindow(RelayControl& relay, std::function<void(int, const LinkFaults&)> applied,
                QWidget* parent);

    // The controls from the relay's faults now.
    void Load();
    QCheckBox* Switch(int channel, const char* key);
    QSpinBox* Value(int channel, const char* key);  // null for FLIP and the switches
    QDoubleSpinBox* Share(int channel);             // FLIP's value

  private:
    static constexpr int kKeys = 13;
    struct Controls {
        QCheckBox* on[kKeys] = {};
        QSpinBox* value[kKeys] = {};
        QDoubleSpinBox* share = nullptr;
    };
    void Apply(int channel);
    void CloseNow(int channel, bool reset);
    static int IndexOf(const char* key);

    RelayControl& relay_;
    std::function<void(int, const LinkFaults&)> applied_;
    Controls controls_[2];
    bool loading_ = false;
};

}  // namespace kavrel
