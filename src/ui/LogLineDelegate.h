#pragma once
// Draws the log list's lines like the standard delegate, but answers the size question
// without laying the text out: every line is one text line of the list's font, and the
// list never scrolls sideways. Laying out a 256-character line for every added line cost
// more than relaying the data it describes.
// A line longer than the list is wide can be read whole in its tooltip.

#include <QStyledItemDelegate>

namespace kavrel {

class LogLineDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The tooltip of a line is its whole shown text.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};

}  // namespace kavrel
