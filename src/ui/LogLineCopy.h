#pragma once
// Copies a log line whole to the clipboard: on a double click on its row, or with the
// system's copy keys (Ctrl+C) on the current row. The list shows only a line's first 256
// bytes; the history keeps it whole, and that is what is copied.
// Owned by the list (Qt parent-child); window's thread.

#include <QObject>
#include <QString>
#include <functional>

class QListWidget;

namespace kavrel {

class LogLineCopy : public QObject {
  public:
    // The whole text of the line that `row` of the list shows; empty when it shows none.
    using WholeLine = std::function<QString(int row)>;

    LogLineCopy(QListWidget* list, WholeLine wholeLine);

    // Puts the whole line of `row` on the clipboard; false when the row shows no line.
    bool CopyRow(int row);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QListWidget* list_;
    WholeLine wholeLine_;
};

}  // namespace kavrel
