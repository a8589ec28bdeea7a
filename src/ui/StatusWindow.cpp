#include "ui/StatusWindow.h"

#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/ChannelTotalsView.h"
#include "ui/ConnectionTableModel.h"
#include "ui/ModeTexts.h"
#include "ui/SendTexts.h"
#include "ui/StatusTexts.h"
#include "ui/TrafficGraph.h"

namespace kavrel {
namespace {

// The graph and the totals beside it: the totals' eleven rows.
constexpr int kGraphHeight = 300;

}  // namespace

StatusWindow::StatusWindow(const RelayStatus& status, const QString& suffix, QWidget* parent)
    : QWidget(parent, Qt::Window),
      status_(status),
      model_(new ConnectionTableModel(this)),
      sorted_(new QSortFilterProxyModel(this)),
      table_(new QTableView),
      graph_(new TrafficGraph),
      totals_(new ChannelTotalsView),
      mode_(new QLabel),
      rules_(new QLabel) {
    setWindowTitle(QString::fromUtf8(status_texts::kWindowTitle) + "(" + suffix + ")");
    sorted_->setSourceModel(model_);
    sorted_->setSortRole(ConnectionTableModel::kSortRole);
    sorted_->setDynamicSortFilter(true);
    table_->setModel(sorted_);
    table_->setSortingEnabled(true);
    table_->sortByColumn(ConnectionTableModel::kId, Qt::AscendingOrder);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAlternatingRowColors(true);
    table_->verticalHeader()->hide();
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_, &QTableView::customContextMenuRequested, this,
            [this](const QPoint& where) { OpenRowMenu(where); });

    auto* lower = new QSplitter(Qt::Horizontal);
    lower->addWidget(graph_);
    lower->addWidget(totals_);
    lower->setStretchFactor(0, 3);
    lower->setStretchFactor(1, 1);
    auto* split = new QSplitter(Qt::Vertical);
    split->addWidget(table_);
    split->addWidget(lower);
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 3);
    auto* layout = new QVBoxLayout(this);
    // Wrapped, so that the sentence never holds the window wider than the user wants it.
    mode_->setWordWrap(true);
    layout->addWidget(mode_);
    rules_->setWordWrap(true);
    rules_->hide();
    layout->addWidget(rules_);
    layout->addWidget(split);
    // Empty, the columns are as wide as their headings, so that none is hidden.
    table_->resizeColumnsToContents();
    // Stretched only now: the last column keeps its heading's width as its least, not the
    // header's default one (wider than a narrow count's).
    table_->horizontalHeader()->setStretchLastSection(true);
    ShowMode(false);
    resize(ContentSize());

    timer_.setInterval(kRefreshPeriod);
    connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
}

StatusWindow::~StatusWindow() = default;

void StatusWindow::ShowMode(bool pair) {
    mode_->setText(QString::fromUtf8(pair ? mode_texts::kPairTip : mode_texts::kHubTip));
}

QSize StatusWindow::ContentSize() const {
    int columns = 0;
    for (int column = 0; column < ConnectionTableModel::kColumnCount; ++column) {
        columns += table_->columnWidth(column);
    }
    const QMargins margins = layout()->contentsMargins();
    const int width = columns + 2 * table_->frameWidth() +
                      table_->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + margins.left() +
                      margins.right();
    const int rows = table_->horizontalHeader()->sizeHint().height() +
                     12 * table_->verticalHeader()->defaultSectionSize();
    const int height = mode_->sizeHint().height() + layout()->spacing() + rows +
                       2 * table_->frameWidth() + kGraphHeight + margins.top() + margins.bottom();
    return QSize(width, height);
}

void StatusWindow::Refresh() {
    Sample(CounterClock::now(), std::chrono::system_clock::now());
}

void StatusWindow::Sample(CounterClock::time_point now,
                          std::chrono::system_clock::time_point wall) {
    const std::time_t wallNow = std::chrono::system_clock::to_time_t(wall);
    std::vector<ConnectionStatus> connections = status_.Connections();
    const int count = static_cast<int>(connections.size());
    const int before = model_->rowCount();
    model_->Update(std::move(connections), now, wallNow);
    if (model_->rowCount() > before) WidenColumns();

    const ChannelCounters one = status_.ChannelTotals(1);
    const ChannelCounters two = status_.ChannelTotals(2);
    totals_->Show(one, two);
    ShowRuleCounts();
    // What a channel receives flows toward the other one. A point a second is plenty for
    // five minutes' width, and each one costs the chart a redraw of its lines.
    if (previous_ && now - previous_->when < kGraphStep) return;
    const Previous current{now, {one.bytesReceived, two.bytesReceived}};
    if (previous_) {
        const double seconds = std::chrono::duration<double>(now - previous_->when).count();
        auto rate = [&](int i) {
            const std::uint64_t earlier = previous_->received[i];
            return current.received[i] >= earlier
                       ? static_cast<double>(current.received[i] - earlier) / seconds
                       : 0.0;
        };
        const auto whenMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch());
        graph_->Add(whenMs.count(), rate(0), rate(1), count);
    }
    previous_ = current;
}

void StatusWindow::ShowRuleCounts() {
    const auto counts = status_.RuleCounts();
    rules_->setVisible(!counts.empty());
    if (counts.empty()) return;
    QStringList parts;
    for (const auto& [number, answered] : counts) {
        parts << QString::fromUtf8(status_texts::kRuleCount).arg(number).arg(answered);
    }
    const QString text = QString::fromUtf8(status_texts::kRuleCounts).arg(parts.join("  "));
    if (rules_->text() != text) rules_->setText(text);
}

// New rows may need more room; a column the user has made wider stays so.
void StatusWindow::WidenColumns() {
    std::vector<int> widths;
    for (int column = 0; column < ConnectionTableModel::kColumnCount; ++column) {
        widths.push_back(table_->columnWidth(column));
    }
    table_->resizeColumnsToContents();
    if (!sized_) {
        sized_ = true;
        return;
    }
    for (int column = 0; column < ConnectionTableModel::kColumnCount; ++column) {
        if (table_->columnWidth(column) < widths[static_cast<std::size_t>(column)]) {
            table_->setColumnWidth(column, widths[static_cast<std::size_t>(column)]);
        }
    }
}

QStringList StatusWindow::RowMenu(int row, const QString& trigger) {
    const QModelIndex shown = table_->model()->index(row, 0);
    const QModelIndex source = sorted_->mapToSource(shown);
    if (!source.isValid()) return {};
    const ConnectionStatus connection = model_->At(source.row());
    const QString send = QString::fromUtf8(send_texts::kRowSend);
    const QString close = QString::fromUtf8(send_texts::kRowClose);
    const QString conversation = QString::fromUtf8(status_texts::kRowConversation);
    if (trigger == send) {
        emit SendRequested(connection.id, connection.channel,
                           QString::fromStdString(connection.peerAddress), connection.peerPort);
    } else if (trigger == close) {
        emit CloseRequested(connection.id);
    } else if (trigger == conversation) {
        emit ConversationRequested(connection.id);
    }
    return {send, close, conversation};
}

void StatusWindow::OpenRowMenu(const QPoint& where) {
    const QModelIndex index = table_->indexAt(where);
    if (!index.isValid()) return;
    QMenu menu(this);
    const int row = index.row();
    for (const QString& text : RowMenu(row)) {
        menu.addAction(text, this, [this, row, text] { RowMenu(row, text); });
    }
    menu.exec(table_->viewport()->mapToGlobal(where));
}

void StatusWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The graph starts again: while closed nothing was sampled.
    previous_.reset();
    graph_->Clear();
    Refresh();
    timer_.start();
}

void StatusWindow::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

}  // namespace kavrel
