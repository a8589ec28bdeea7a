#include "ui/ConversationPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "platform/Cp932.h"

namespace kavrel {
namespace {

// What the combo box keeps of an entry: the connection shown first (a pair's client) and,
// for a pair, its upstream.
struct Choice {
    ConversationEnd first;
    std::optional<ConversationEnd> upstream;
};

ConversationEnd EndOf(const ConnectionStatus& connection) {
    return ConversationEnd{connection.channel, connection.peerAddress,
                           std::to_string(connection.peerPort), std::string()};
}

QString Named(const ConnectionStatus& connection) {
    return QString("#%1 CH%2 %3:%4")
        .arg(connection.id)
        .arg(connection.channel)
        .arg(QString::fromStdString(Cp932ToUtf8(connection.peerAddress)))
        .arg(connection.peerPort);
}

}  // namespace

ConversationPage::ConversationPage(const RelayStatus& status, const LogHistory& history,
                                   QWidget* parent)
    : QWidget(parent, Qt::Window),
      status_(status),
      history_(history),
      choice_(new QComboBox),
      hex_(new QCheckBox(QString::fromUtf8("16進"))),
      note_(new QLabel),
      table_(new QTableView) {
    setWindowTitle(QString::fromUtf8("会話"));
    choice_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    choice_->setPlaceholderText(QString::fromUtf8("接続を選んでください"));
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QString::fromUtf8("接続:")));
    top->addWidget(choice_, 1);
    top->addWidget(hex_);
    table_->setModel(&model_);
    table_->setWordWrap(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setFont(QFont(QStringLiteral("monospace")));
    // Wide enough for the longest direction's name and a time, whatever rows come.
    const QFontMetrics metrics(table_->font());
    table_->setColumnWidth(
        ConversationModel::kDirection,
        metrics.horizontalAdvance(QString::fromUtf8("サーバ→クライアント")) + 16);
    table_->setColumnWidth(ConversationModel::kTime,
                           metrics.horizontalAdvance(QStringLiteral("00:00:00.000")) + 16);
    note_->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(table_, 1);
    layout->addWidget(note_);
    connect(choice_, &QComboBox::activated, this, [this](int index) { Choose(index); });
    connect(hex_, &QCheckBox::toggled, this, [this](bool on) { model_.SetHex(on); });
    // New rows keep the newest in view while the view is at its end.
    connect(&model_, &QAbstractItemModel::rowsInserted, this, [this] {
        if (table_->currentIndex().isValid()) return;
        table_->scrollToBottom();
    });
    timer_.setInterval(kRefreshPeriod);
    connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
    resize(900, 500);
}

void ConversationPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Refresh();
    timer_.start();
}

void ConversationPage::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

// The open connections, a pair as one entry; the entry shown stays, after its connection
// ends too.
void ConversationPage::ReadConnections() {
    const std::vector<ConnectionStatus> connections = status_.Connections();
    std::map<std::uint64_t, const ConnectionStatus*> byId;
    for (const ConnectionStatus& connection : connections) byId[connection.id] = &connection;
    const QVariant shown = choice_->currentData();
    QStringList texts;
    QList<QVariant> ids;
    for (const ConnectionStatus& connection : connections) {
        const auto partner = byId.find(connection.partnerId);
        const bool paired = connection.pairMode && partner != byId.end();
        // A pair's client connected first: the lower id.
        if (paired && partner->first < connection.id) continue;
        QString text = Named(connection);
        if (paired) text += QString::fromUtf8(" ⇔ ") + Named(*partner->second);
        texts.push_back(text);
        ids.push_back(QVariant::fromValue<qulonglong>(connection.id));
    }
    if (shown.isValid() && !ids.contains(shown)) {
        texts.push_back(choice_->currentText());
        ids.push_back(shown);
    }
    bool same = texts.size() == choice_->count();
    for (int i = 0; same && i < choice_->count(); ++i) {
        same = choice_->itemText(i) == texts[i] && choice_->itemData(i) == ids[i];
    }
    if (same) return;
    choice_->clear();
    for (int i = 0; i < texts.size(); ++i) choice_->addItem(texts[i], ids[i]);
    choice_->setCurrentIndex(shown.isValid() ? static_cast<int>(ids.indexOf(shown)) : -1);
}

bool ConversationPage::ShowConnection(std::uint64_t id) {
    ReadConnections();
    const std::vector<ConnectionStatus> connections = status_.Connections();
    for (const ConnectionStatus& connection : connections) {
        if (connection.id != id) continue;
        // Either end of a pair shows the pair, listed by its client.
        const std::uint64_t listed =
            connection.pairMode && connection.partnerId != 0 && connection.partnerId < id
                ? connection.partnerId
                : id;
        const int index = choice_->findData(QVariant::fromValue<qulonglong>(listed));
        if (index < 0) return false;
        choice_->setCurrentIndex(index);
        Choose(index);
        return true;
    }
    return false;
}

void ConversationPage::Choose(int index) {
    const std::uint64_t id = choice_->itemData(index).toULongLong();
    const std::vector<ConnectionStatus> connections = status_.Connections();
    const auto find = [&connections](std::uint64_t wanted) -> const ConnectionStatus* {
        for (const ConnectionStatus& connection : connections) {
            if (connection.id == wanted) return &connection;
        }
        return nullptr;
    };
    const ConnectionStatus* first = find(id);
    if (first == nullptr) return;  // gone meanwhile: the rows shown stay
    const ConnectionStatus* partner =
        first->pairMode && first->partnerId != 0 ? find(first->partnerId) : nullptr;
    std::optional<ConversationEnd> upstream;
    if (partner != nullptr) {
        upstream = EndOf(*partner);
        upstream->client = first->peerAddress + ":" + std::to_string(first->peerPort);
    }
    model_.SetEnds(EndOf(*first), upstream);
    note_->setText(partner != nullptr
                       ? QString::fromUtf8("1対1中継の組: クライアントの受信とサーバの受信を"
                                           "一つの会話として示します。")
                       : QString());
    model_.Update(history_);
    table_->scrollToBottom();
}

void ConversationPage::Refresh() {
    ReadConnections();
    model_.Update(history_);
}

}  // namespace kavrel
