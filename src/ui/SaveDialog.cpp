#include "ui/SaveDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

#include "ui/FileDetailsInLocale.h"

namespace kavrel {

std::optional<QString> AskSavePath(QWidget* owner, const SaveQuestion& question) {
    const std::optional<SaveAnswer> answer = AskSave(owner, question);
    if (!answer) return std::nullopt;
    return answer->path;
}

std::optional<SaveAnswer> AskSave(QWidget* owner, const SaveQuestion& question) {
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
    const QStringList filters = dialog.nameFilters();
    if (!question.suffixes.isEmpty()) {
        QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                         [&dialog, &question, filters](const QString& filter) {
                             const qsizetype index = filters.indexOf(filter);
                             if (index < 0 || index >= question.suffixes.size()) return;
                             const QString& suffix = question.suffixes[index];
                             dialog.setDefaultSuffix(suffix);
                             // The name typed so far keeps its stem and takes the new suffix.
                             const QStringList typed = dialog.selectedFiles();
                             const QFileInfo name(typed.isEmpty() ? question.name : typed.front());
                             dialog.selectFile(name.completeBaseName() + "." + suffix);
                         });
    }
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    const qsizetype filter = filters.indexOf(dialog.selectedNameFilter());
    return SaveAnswer{chosen.front(), static_cast<int>(std::max<qsizetype>(0, filter))};
}

}  // namespace kavrel
