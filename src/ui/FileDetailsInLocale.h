#pragma once
// The save dialog's file list with each file's size and date, and a folder's type, in the
// program's locale (Japanese): Qt's file system model takes them from the system's locale,
// which is the user's. A proxy over the dialog's own model; window's thread.

#include <QIdentityProxyModel>

namespace kavrel {

class FileDetailsInLocale : public QIdentityProxyModel {
    Q_OBJECT
  public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override;
};

}  // namespace kavrel
