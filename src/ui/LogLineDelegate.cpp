#include "ui/LogLineDelegate.h"

#include <QFontMetrics>

namespace kavrel {
namespace {
// Wider than any line of 256 bytes in a 9-point font, so nothing is clipped early.
constexpr int kLineWidth = 4096;
constexpr int kLinePadding = 2;
}  // namespace

QSize LogLineDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& /*index*/) const {
    return QSize(kLineWidth, option.fontMetrics.height() + kLinePadding);
}

}  // namespace kavrel
