#include "ui/DigitsOnlyFilter.h"

#include <QKeyEvent>

namespace kavrel {

bool DigitsOnlyFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QString text = key->text();
        // Shortcuts (paste, copy, undo) carry control characters or modifiers and pass.
        const bool shortcut =
            key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        if (!shortcut && !text.isEmpty() && text.at(0).isPrint()) {
            for (const QChar c : text) {
                if (c < QLatin1Char('0') || c > QLatin1Char('9')) return true;
            }
        }
    } else if (event->type() == QEvent::InputMethod) {
        // Composed input comes from the keyboard too.
        auto* input = static_cast<QInputMethodEvent*>(event);
        for (const QChar c : input->commitString()) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                input->setCommitString(QString());
                break;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace kavrel
