#pragma once
// The About box, built from its dialog template; no values and no handlers of its own.
// Window's thread.

#include <QDialog>

namespace kavrel {

class AboutBox : public QDialog {
    Q_OBJECT
  public:
    explicit AboutBox(QWidget* parent = nullptr);
};

}  // namespace kavrel
