#include "ui/CompanionWindow.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMenuBar>
#include <QSplitter>

#include "ui/CompanionTexts.h"

namespace kavrel {

CompanionWindow::CompanionWindow(const QString& suffix, QWidget* parent)
    : QMainWindow(parent, Qt::Window), suffix_(suffix), split_(new QSplitter(Qt::Horizontal)) {
    split_->setChildrenCollapsible(false);
    setCentralWidget(split_);
    menuBar()->setNativeMenuBar(false);  // the same bar on every desktop
}

CompanionWindow::~CompanionWindow() = default;

int CompanionWindow::AddPage(const QString& name, PageMaker make) {
    pages_.push_back(Entry{name, std::move(make), nullptr});
    return PageCount() - 1;
}

QWidget* CompanionWindow::MadePage(int page) const {
    if (page < 0 || page >= PageCount()) return nullptr;
    return pages_[static_cast<std::size_t>(page)].widget;
}

QWidget* CompanionWindow::Page(int page) {
    if (page < 0 || page >= PageCount()) return nullptr;
    Entry& entry = pages_[static_cast<std::size_t>(page)];
    if (entry.widget == nullptr) {
        entry.widget = entry.make();
        // Made as a window of its own; here it is a part of this one.
        entry.widget->hide();
        split_->addWidget(entry.widget);
        // A page that is a dialog would hide itself on Esc, leaving an empty window.
        entry.widget->installEventFilter(this);
    }
    return entry.widget;
}

void CompanionWindow::ShowPage(int page) {
    if (Page(page) == nullptr) return;
    if (beside_ == page) beside_ = front_;
    front_ = page;
    if (beside_ == front_) beside_ = -1;
    Arrange();
}

void CompanionWindow::ShowBeside(int page) {
    if (page >= 0 && Page(page) == nullptr) return;
    if (page == front_) return;
    if (front_ < 0 && page >= 0) {
        ShowPage(page);
        return;
    }
    beside_ = page;
    Arrange();
}

void CompanionWindow::Arrange() {
    QWidget* front = MadePage(front_);
    QWidget* beside = MadePage(beside_);
    for (const Entry& entry : pages_) {
        if (entry.widget != nullptr && entry.widget != front && entry.widget != beside) {
            entry.widget->hide();
        }
    }
    QString title;
    if (front != nullptr) {
        split_->insertWidget(0, front);
        front->show();
        title = pages_[static_cast<std::size_t>(front_)].name;
    }
    if (beside != nullptr) {
        split_->insertWidget(1, beside);
        beside->show();
        title += QString::fromUtf8(companion_texts::kTitleJoin) +
                 pages_[static_cast<std::size_t>(beside_)].name;
        // The page in front gets the larger share when the split opens (its rows are what
        // is read; the page beside is a tool for them), each at least its least width.
        const int width = split_->width();
        const int second = std::max(beside->minimumSizeHint().width(), width * 2 / 5);
        const int first = std::max(front->minimumSizeHint().width(), width - second);
        split_->setSizes({first, std::max(1, width - first)});
    }
    setWindowTitle(title + "(" + suffix_ + ")");
    emit PagesShown();
}

QSize CompanionWindow::SizeFor(QSize content) const {
    return QSize(content.width(), content.height() + menuBar()->sizeHint().height());
}

bool CompanionWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        event->accept();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace kavrel
