#pragma once
// The About box, built from its dialog template: the version, the Qt it runs on, and OK,
// the default button, which closes it like Esc.
// Window's thread.

#include <QDialog>

namespace kavrel {

class AboutBox : public QDialog {
    Q_OBJECT
  public:
    explicit AboutBox(QWidget* parent = nullptr);
};

}  // namespace kavrel
