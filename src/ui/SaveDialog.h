#pragma once
// The one save dialog of the windows (LOG保存, 会話's exports): Qt's own dialog in the
// program's language, a suggested name with its suffix, the suffix added to a name typed
// without one, Japanese texts whatever the desktop's language.
//
// Thread: the Qt GUI thread only.

#include <QString>
#include <optional>

class QWidget;

namespace kavrel {

struct SaveQuestion {
    QString caption;  // the dialog's title
    QString filter;   // Qt's form: "CSV (*.csv);;すべてのファイル (*)"
    QString name;     // the suggested file name, with its suffix
    QString suffix;   // without its dot
    QString folder;   // where it opens; empty: the current folder
};

// The path chosen, or nothing when the user cancelled.
std::optional<QString> AskSavePath(QWidget* owner, const SaveQuestion& question);

}  // namespace kavrel
