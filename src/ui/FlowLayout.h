#pragma once
// A row of controls that wraps onto further lines where the page is too narrow for it, so
// that a toolbar never sets the page's least width beyond its widest control; items whose
// horizontal policy expands share what a line leaves. Added layouts keep a label with its
// control on one line.
//
// Thread: the Qt GUI thread only.

#include <QLayout>
#include <QList>

namespace kavrel {

class FlowLayout : public QLayout {
  public:
    explicit FlowLayout(QWidget* parent = nullptr);
    ~FlowLayout() override;

    // `layout` as one item, its parts never split between lines.
    void addLayout(QLayout* layout);

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

  private:
    // Lays the items out in `rect` (only measures when `apply` is false); the height used.
    int Lay(const QRect& rect, bool apply) const;
    int Spacing() const;

    QList<QLayoutItem*> items_;
};

}  // namespace kavrel
