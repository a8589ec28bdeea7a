#pragma once
// The one window beside the main window that holds what the main window's template has no
// room for, a page each (通信状況, 送信, 自動応答, 障害試験, ログ表示): one page at a time,
// or two side by side in a split. Its menu bar is filled by its owner with the owner's
// actions, so that an entry reads and acts as it does in the context and tray menus. A page
// is made the first time it is shown, by the maker it was added with.
//
// The title is the page's name (both names in the split) followed by the instance in
// parentheses, as the main window's title ends: 「通信状況(1)」.
//
// Thread: the Qt GUI thread only.

#include <QMainWindow>
#include <QString>
#include <functional>
#include <vector>

class QSplitter;

namespace kavrel {

class CompanionWindow : public QMainWindow {
    Q_OBJECT
  public:
    using PageMaker = std::function<QWidget*()>;

    // `suffix` names the instance in the title. A parent keeps it as a window of its own.
    explicit CompanionWindow(const QString& suffix, QWidget* parent = nullptr);
    ~CompanionWindow() override;

    // A page, shown under `name`; its number is its place in the order added.
    int AddPage(const QString& name, PageMaker make);
    int PageCount() const { return static_cast<int>(pages_.size()); }
    // Page `page`'s widget, made now when it has not been yet.
    QWidget* Page(int page);
    // The widget, or null while it has not been made.
    QWidget* MadePage(int page) const;

    // `page` in front (the split's first place); the page beside it stays, unless it is
    // this one.
    void ShowPage(int page);
    // `page` in the split's second place beside the one in front; -1 ends the split.
    void ShowBeside(int page);
    int Front() const { return front_; }
    int Beside() const { return beside_; }
    QSplitter* Split() const { return split_; }

    // The client size that shows `content` as a page, the menu bar above it.
    QSize SizeFor(QSize content) const;

  signals:
    // After the pages shown have changed.
    void PagesShown();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Entry {
        QString name;
        PageMaker make;
        QWidget* widget = nullptr;
    };
    void Arrange();

    QString suffix_;
    QSplitter* split_;
    std::vector<Entry> pages_;
    int front_ = -1;
    int beside_ = -1;
};

}  // namespace kavrel
