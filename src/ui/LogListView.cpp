#include "ui/LogListView.h"

#include <QListWidget>
#include <QTimer>

#include "platform/Cp932Codec.h"

namespace kavrel {
QString LogListView::Decode(const std::string& bytes) {
    return QString::fromStdString(codec_.ToUtf8(bytes));
}

LogListView::LogListView(QListWidget* list, QObject* context)
    : list_(list), timer_(new QTimer(context)) {
    timer_->setSingleShot(true);
    timer_->setInterval(kSyncInterval);
    QObject::connect(timer_, &QTimer::timeout, context, [this] { Sync(); });
}

void LogListView::Schedule() {
    if (!timer_->isActive()) timer_->start();
}

void LogListView::AddItem(std::string_view bytes) {
    items_.emplace_back(bytes);
    ++appended_;
    Schedule();
}

void LogListView::DeleteItem(int index) {
    if (index < 0 || index >= Count()) return;
    // The widget shows the items before the ones added since the last sync.
    const bool shown = index < Count() - appended_;
    items_.erase(items_.begin() + index);
    if (selected_ >= Count()) selected_ = -1;
    if (index == 0 && shown) {
        ++droppedFront_;
    } else {
        rebuild_ = true;
    }
    Schedule();
}

void LogListView::Select(int index) {
    selected_ = index >= 0 && index < Count() ? index : -1;
    Schedule();
}

void LogListView::Clear() {
    items_.clear();
    selected_ = -1;
    rebuild_ = true;
    Schedule();
}

int LogListView::ItemOfRow(int row) const {
    if (list_ == nullptr || rebuild_ || row < 0 || row >= list_->count()) return -1;
    // The widget still shows the items dropped from the front since the last sync.
    const int item = row - droppedFront_;
    return item >= 0 && item < Count() ? item : -1;
}

std::chrono::milliseconds LogListView::SyncInterval() const {
    return std::chrono::milliseconds(timer_->interval());
}

void LogListView::Sync() {
    timer_->stop();
    if (list_ == nullptr) return;
    const int count = Count();
    // Rows dropped at the front while as many lines came as the list holds: a full list
    // scrolled through completely since the last sync.
    const bool flooded = count > 0 && appended_ >= count && droppedFront_ > 0;
    timer_->setInterval(flooded ? kFloodSyncInterval : kSyncInterval);
    list_->setUpdatesEnabled(false);
    if (rebuild_ || appended_ >= count) {
        list_->clear();
        for (const std::string& item : items_) list_->addItem(Decode(item));
    } else {
        // The widget holds the items before the new ones, plus those dropped since.
        for (int i = 0; i < droppedFront_ && list_->count() > 0; ++i) delete list_->takeItem(0);
        for (int i = count - appended_; i < count; ++i) list_->addItem(Decode(items_[i]));
    }
    droppedFront_ = 0;
    appended_ = 0;
    rebuild_ = false;
    if (selected_ >= 0 && selected_ < list_->count()) {
        list_->setCurrentRow(selected_);
        list_->scrollToItem(list_->item(selected_));
    }
    list_->setUpdatesEnabled(true);
}

}  // namespace kavrel
