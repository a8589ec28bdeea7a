#include "ui/SaveDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QStringList>

#include "ui/FileDetailsInLocale.h"

namespace kavrel {

std::optional<QString> AskSavePath(QWidget* owner, const SaveQuestion& question) {
    QFileDialog dialog(owner, question.caption);
    // Qt's own dialog, in the program's language: a desktop's dialog speaks the user's.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setProxyModel(new FileDetailsInLocale(&dialog));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(question.filter);
    dialog.setDefaultSuffix(question.suffix);
    dialog.setLabelText(QFileDialog::LookIn, QString::fromUtf8("場所:"));
    dialog.setLabelText(QFileDialog::FileName, QString::fromUtf8("ファイル名:"));
    dialog.setLabelText(QFileDialog::FileType, QString::fromUtf8("ファイルの種類:"));
    dialog.setLabelText(QFileDialog::Accept, QString::fromUtf8("保存"));
    dialog.setLabelText(QFileDialog::Reject, QString::fromUtf8("キャンセル"));
    if (!question.folder.isEmpty()) dialog.setDirectory(question.folder);
    dialog.selectFile(question.name);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.front();
}

}  // namespace kavrel
