#pragma once
// Lets an edit take only digits from the keyboard. Pasted and programmatic texts pass
// unchanged, so the edit may still hold other text. Window's thread.

#include <QObject>

namespace kavrel {

class DigitsOnlyFilter : public QObject {
    Q_OBJECT
  public:
    explicit DigitsOnlyFilter(QObject* parent = nullptr) : QObject(parent) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace kavrel
