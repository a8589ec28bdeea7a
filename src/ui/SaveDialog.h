#pragma once
// The one save dialog of the windows (LOG保存, 会話's exports, ログ表示's CSV保存 and
// 接続のバイト保存, 自動応答's 規則として保存): Qt's own dialog in the program's language, a
// suggested name with its suffix, the suffix added to a name typed without one, Japanese
// texts whatever the desktop's language.
//
// Thread: the Qt GUI thread only.

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace kavrel {

struct SaveQuestion {
    QString caption;  // the dialog's title
    QString filter;   // Qt's form: "CSV (*.csv);;すべてのファイル (*)"
    QString name;     // the suggested file name, with its suffix
    QString suffix;   // without its dot
    QString folder;   // where it opens; empty: the current folder
    // Where the filters are formats to choose between: each one's suffix, in the filters'
    // order; choosing one gives the name and the added suffix its own.
    QStringList suffixes = {};
};

struct SaveAnswer {
    QString path;
    int filter = 0;  // the filter chosen, counted from 0 in the question's order
};

// The path chosen, or nothing when the user cancelled.
std::optional<QString> AskSavePath(QWidget* owner, const SaveQuestion& question);
// The path and the filter chosen, or nothing when the user cancelled.
std::optional<SaveAnswer> AskSave(QWidget* owner, const SaveQuestion& question);

}  // namespace kavrel
