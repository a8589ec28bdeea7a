#pragma once
// シリアルの設定: whether a channel is a serial port, and its device (with the serial
// devices present to choose from), speed, frame, flow control and the lines raised at open,
// as the settings file's texts.

#include <QDialog>
#include <string>
#include <vector>

#include "relay/SettingsValues.h"

class QCheckBox;
class QComboBox;

namespace kavrel {

class SerialSettingsDialog : public QDialog {
  public:
    // `texts` code page 932 as the settings hold them; `devices` the paths to offer.
    SerialSettingsDialog(QWidget* parent, int channel, const SerialTexts& texts,
                         const std::vector<std::string>& devices);

    // The texts as the dialog shows them; keys the user left alone keep their text
    // (absent stays absent).
    SerialTexts Texts() const;

    QCheckBox* UseBox() const { return use_; }
    QComboBox* DeviceBox() const { return device_; }
    QComboBox* BaudBox() const { return baud_; }

  private:
    SerialTexts original_;
    QCheckBox* use_ = nullptr;
    QComboBox* device_ = nullptr;
    QComboBox* baud_ = nullptr;
    QComboBox* data_ = nullptr;
    QComboBox* parity_ = nullptr;
    QComboBox* stop_ = nullptr;
    QComboBox* flow_ = nullptr;
    QCheckBox* dtr_ = nullptr;
    QCheckBox* rts_ = nullptr;
};

}  // namespace kavrel
