#include "ui/FlowLayout.h"

#include <QStyle>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace kavrel {

FlowLayout::FlowLayout(QWidget* parent) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addLayout(QLayout* layout) {
    layout->setContentsMargins(0, 0, 0, 0);
    addChildLayout(layout);
    addItem(layout);
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
    invalidate();
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

int FlowLayout::heightForWidth(int width) const {
    return Lay(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
    // The widest item alone on a line; the height is the one at that width.
    QSize size;
    for (const QLayoutItem* item : items_) {
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    size += QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
    return size;
}

QSize FlowLayout::sizeHint() const {
    // All on one line.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        if (width > 0) width += Spacing();
        width += item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(),
                 height + margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    Lay(rect, true);
}

int FlowLayout::Spacing() const {
    const int own = spacing();
    if (own >= 0) return own;
    const QWidget* parent = parentWidget();
    if (parent == nullptr) return 6;
    return parent->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, parent);
}

int FlowLayout::Lay(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int gap = std::max(0, Spacing());
    int top = area.top();
    std::vector<QLayoutItem*> line;
    const auto place = [&](int lineWidth) {
        // What the line leaves goes to its expanding items.
        int height = 0;
        int expanding = 0;
        for (QLayoutItem* item : line) {
            height = std::max(height, item->sizeHint().height());
            if (item->expandingDirections() & Qt::Horizontal) ++expanding;
        }
        if (apply) {
            int spare = std::max(0, area.width() - lineWidth);
            int x = area.left();
            for (QLayoutItem* item : line) {
                int width = std::min(item->sizeHint().width(), area.width());
                if (expanding > 0 && (item->expandingDirections() & Qt::Horizontal)) {
                    const int share = spare / expanding;
                    width += share;
                    spare -= share;
                    --expanding;
                }
                const int itemHeight = std::min(height, item->sizeHint().height());
                item->setGeometry(QRect(x, top + (height - itemHeight) / 2, width, itemHeight));
                x += width + gap;
            }
        }
        top += height;
        line.clear();
    };
    int lineWidth = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const int width = std::min(item->sizeHint().width(), std::max(0, area.width()));
        if (!line.empty() && lineWidth + gap + width > area.width()) {
            place(lineWidth);
            top += gap;
            lineWidth = 0;
        }
        lineWidth += (line.empty() ? 0 : gap) + width;
        line.push_back(item);
    }
    if (!line.empty()) place(lineWidth);
    const QMargins margins = contentsMargins();
    return top - area.top() + margins.top() + margins.bottom();
}

}  // namespace kavrel
