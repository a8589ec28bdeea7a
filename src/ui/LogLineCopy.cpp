#include "ui/LogLineCopy.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QListWidget>

namespace kavrel {

LogLineCopy::LogLineCopy(QListWidget* list, WholeLine wholeLine)
    : QObject(list), list_(list), wholeLine_(std::move(wholeLine)) {
    list_->installEventFilter(this);
    QObject::connect(list_, &QListWidget::itemDoubleClicked, this,
                     [this](QListWidgetItem* item) { CopyRow(list_->row(item)); });
}

bool LogLineCopy::CopyRow(int row) {
    if (row < 0 || row >= list_->count()) return false;
    QString text = wholeLine_(row);
    // A line the history no longer holds is copied as far as the list shows it.
    if (text.isEmpty()) text = list_->item(row)->text();
    QGuiApplication::clipboard()->setText(text);
    return true;
}

// The list's own copy key would take the shown text, cut at 256 bytes.
bool LogLineCopy::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_ &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy)) {
            if (event->type() == QEvent::KeyPress) CopyRow(list_->currentRow());
            event->accept();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace kavrel
