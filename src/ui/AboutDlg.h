#pragma once
// The About box, built from its dialog template; no values and no handlers of its own.
// Window's thread.

#include <QDialog>

namespace kavrel {

class AboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit AboutDlg(QWidget* parent = nullptr);
};

}  // namespace kavrel
