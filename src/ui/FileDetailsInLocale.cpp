#include "ui/FileDetailsInLocale.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileSystemModel>
#include <QLocale>

namespace kavrel {
namespace {
// The columns of Qt's file system model.
constexpr int kSizeColumn = 1;
constexpr int kTypeColumn = 2;
constexpr int kDateColumn = 3;
}  // namespace

QVariant FileDetailsInLocale::data(const QModelIndex& index, int role) const {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (files == nullptr || role != Qt::DisplayRole || !index.isValid()) {
        return QIdentityProxyModel::data(index, role);
    }
    const QModelIndex source = mapToSource(index);
    const QLocale locale;  // the program's
    switch (index.column()) {
        case kSizeColumn:
            return files->isDir(source) ? QString() : locale.formattedDataSize(files->size(source));
        case kTypeColumn:
            // Files' types come from the MIME database in the program's language already.
            if (files->isDir(source)) return QCoreApplication::translate("QFileDialog", "Folder");
            break;
        case kDateColumn:
            return locale.toString(files->lastModified(source), QLocale::ShortFormat);
        default:
            break;
    }
    return QIdentityProxyModel::data(index, role);
}

}  // namespace kavrel
