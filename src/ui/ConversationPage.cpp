#include "ui/ConversationPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <ctime>
#include <map>

#include "log/DayFilePath.h"
#include "log/FileReadFault.h"
#include "platform/Cp932.h"
#include "platform/FileWriting.h"
#include "platform/LoopHandOver.h"
#include "platform/SystemErrorText.h"
#include "ui/ConversationExport.h"
#include "ui/FlowLayout.h"
#include "ui/WindowFonts.h"

namespace kavrel {
namespace {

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

// A past connection's entry: "h3" the history's third, "d3" the day file's.
QVariant PastEntry(char source, std::size_t index) {
    return QString("%1%2").arg(QChar(source)).arg(index);
}

const char* const kPairNote =
    "1対1中継の組: クライアントの受信とサーバの受信を一つの会話として示します。";

}  // namespace

// What a day file's reading gives back: its connections, or one conversation's lines.
struct ConversationPage::FileConnections {
    FileReadFault fault;
    std::vector<PastConnection> connections;
    std::vector<LogLine> lines;
};

ConversationPage::ConversationPage(RelayControl& relay, const LogHistory& history,
                                   LoopHandOver& offLoop, std::string logDirectory,
                                   std::function<bool()> pairMode, QWidget* parent)
    : QWidget(parent, Qt::Window),
      relay_(relay),
      history_(history),
      offLoop_(offLoop),
      logDirectory_(std::move(logDirectory)),
      pairMode_(std::move(pairMode)),
      source_(new QComboBox),
      choice_(new QComboBox),
      hex_(new QCheckBox(QString::fromUtf8("16進"))),
      export_(new QPushButton(QString::fromUtf8("書き出し"))),
      note_(new QLabel),
      table_(new QTableView),
      typed_(std::make_unique<TypedInput>()),
      sendEnd_(new QComboBox),
      sendButton_(new QPushButton(QString::fromUtf8("送信"))),
      sendMessage_(new QLabel) {
    setWindowTitle(QString::fromUtf8("会話"));
    source_->addItems({QString::fromUtf8("通信中と履歴"), QString::fromUtf8("今日のLOGファイル"),
                       QString::fromUtf8("LOGファイルを開く...")});
    choice_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    choice_->setMinimumContentsLength(20);
    choice_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    choice_->setPlaceholderText(QString::fromUtf8("接続を選んでください"));
    // The bar wraps where the page is narrow (beside 送信 on a small screen).
    auto* top = new FlowLayout;
    top->addWidget(source_);
    auto* chosen = new QHBoxLayout;
    chosen->addWidget(new QLabel(QString::fromUtf8("接続:")));
    chosen->addWidget(choice_, 1);
    top->addLayout(chosen);
    top->addWidget(hex_);
    top->addWidget(export_);
    auto* exports = new QMenu(export_);
    const auto entry = [this, exports](const QString& text, Export kind) {
        exports->addAction(text, this, [this, kind] {
            const std::optional<QString> path = AskSavePath(this, ExportQuestion(kind));
            if (path) ExportTo(kind, *path);
        });
    };
    entry(QString::fromUtf8("受信バイト (そのまま)..."), kRawFromFirst);
    entry(QString::fromUtf8("送信バイト (そのまま)..."), kRawToFirst);
    entry(QString::fromUtf8("テキスト (表示のまま)..."), kText);
    entry(QString::fromUtf8("CSV..."), kCsv);
    entry(QString::fromUtf8("pcap (この接続だけ)..."), kPcap);
    // A pair's directions are named by its ends.
    connect(exports, &QMenu::aboutToShow, this, [this, exports] {
        const QList<QAction*> actions = exports->actions();
        actions[kRawFromFirst]->setText(model_.DirectionName(ConversationModel::kFromFirst) +
                                        QString::fromUtf8(" のバイト (そのまま)..."));
        actions[kRawToFirst]->setText(model_.DirectionName(ConversationModel::kToFirst) +
                                      QString::fromUtf8(" のバイト (そのまま)..."));
    });
    export_->setMenu(exports);
    table_->setModel(&model_);
    table_->setWordWrap(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setStretchLastSection(true);
    // The log's lines as the main window's list shows them.
    table_->setFont(LogLineFont());
    // Wide enough for the directions' names of the conversation shown (a pair's are longer)
    // and a time, whatever rows come, so that the bytes keep what room is left beside 送信.
    const QFontMetrics metrics(table_->font());
    const auto fitDirections = [this] {
        const QFontMetrics names(table_->font());
        table_->setColumnWidth(
            ConversationModel::kDirection,
            std::max(names.horizontalAdvance(model_.DirectionName(ConversationModel::kFromFirst)),
                     names.horizontalAdvance(model_.DirectionName(ConversationModel::kToFirst))) +
                16);
    };
    fitDirections();
    connect(&model_, &QAbstractItemModel::modelReset, this, fitDirections);
    table_->setColumnWidth(ConversationModel::kTime,
                           metrics.horizontalAdvance(QStringLiteral("00:00:00.000")) + 16);
    table_->setColumnWidth(ConversationModel::kSince,
                           metrics.horizontalAdvance(QStringLiteral("00000.000 ms")) + 16);
    table_->setColumnWidth(ConversationModel::kLength,
                           metrics.horizontalAdvance(QStringLiteral("000000")) + 16);
    note_->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(table_, 1);
    layout->addWidget(note_);
    // Typed bytes into the connection shown, as the 送信 page takes them.
    auto* send = new QHBoxLayout;
    send->addWidget(new QLabel(QString::fromUtf8("送信:")));
    send->addWidget(sendEnd_);
    send->addWidget(typed_->Line(), 1);
    send->addWidget(sendButton_);
    layout->addLayout(send);
    layout->addLayout(typed_->FormRow());
    sendMessage_->setWordWrap(true);
    layout->addWidget(sendMessage_);
    sendEnd_->addItems({QString::fromUtf8("相手へ"), QString::fromUtf8("サーバへ")});
    connect(typed_->Line(), &QLineEdit::returnPressed, this, [this] { Send(); });
    connect(sendButton_, &QPushButton::clicked, this, [this] { Send(); });
    ShowSendable();
    connect(source_, &QComboBox::activated, this, [this](int index) { SourceChosen(index); });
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

ConversationPage::~ConversationPage() {
    StopReading();
}

void ConversationPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Refresh();
    timer_.start();
    // Nothing shown yet: the keys choose a connection at once.
    if (!model_.First()) choice_->setFocus();
}

void ConversationPage::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

void ConversationPage::StopReading() {
    if (reading_ == 0) return;
    if (stopReading_) *stopReading_ = true;
    offLoop_.Drop(reading_);
    reading_ = 0;
}

// The history's lines since last read, numbered from its first line ever.
void ConversationPage::ReadHistoryConnections() {
    if (!historyFinder_) {
        historyFinder_ = std::make_unique<PastConnectionFinder>(pairMode_ && pairMode_());
        historySeen_ = 0;
    }
    const std::deque<LogLine>& lines = history_.Lines();
    const std::uint64_t appended = history_.Appended();
    const std::uint64_t firstNumber = appended - lines.size() + 1;
    for (std::uint64_t number = std::max(historySeen_ + 1, firstNumber); number <= appended;
         ++number) {
        historyFinder_->Take(number, lines[static_cast<std::size_t>(number - firstNumber)]);
    }
    historySeen_ = appended;
}

// The open connections, a pair as one entry, then the history's ended ones; the entry shown
// stays, after its connection ends too.
void ConversationPage::ReadConnections() {
    if (source_->currentIndex() != kHistory) return;
    ReadHistoryConnections();
    const std::vector<ConnectionStatus> connections = relay_.Connections();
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
    const std::vector<PastConnection>& past = historyFinder_->Connections();
    for (std::size_t i = 0; i < past.size(); ++i) {
        if (past[i].Open()) continue;
        texts.push_back(QString::fromStdString(PastConnectionText(past[i])));
        ids.push_back(PastEntry('h', i));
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
    if (source_->currentIndex() != kHistory) {
        source_->setCurrentIndex(kHistory);
        SourceChosen(kHistory);
    }
    ReadConnections();
    const std::vector<ConnectionStatus> connections = relay_.Connections();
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

void ConversationPage::SourceChosen(int index) {
    StopReading();
    live_ = false;
    liveId_ = 0;
    livePartner_ = 0;
    ShowSendable();
    choice_->clear();
    model_.SetEnds(std::nullopt);
    note_->clear();
    dayConnections_.clear();
    dayFile_.clear();
    if (index == kHistory) {
        ReadConnections();
        return;
    }
    if (index == kToday) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (::localtime_r(&now, &local) == nullptr) return;
        OpenDayFile(QFile::decodeName(
            QByteArray::fromStdString(DayFilePath(logDirectory_, local, ".log"))));
        return;
    }
    const QString path = QFileDialog::getOpenFileName(
        this, QString::fromUtf8("LOGファイルを開く"), QFile::decodeName(logDirectory_.c_str()),
        QString::fromUtf8("ログファイル (*.log);;すべてのファイル (*)"));
    if (path.isEmpty()) {
        source_->setCurrentIndex(kHistory);
        SourceChosen(kHistory);
        return;
    }
    OpenDayFile(path);
}

void ConversationPage::OpenDayFile(const QString& path) {
    StopReading();
    if (source_->currentIndex() == kHistory) source_->setCurrentIndex(kFile);
    choice_->clear();
    model_.SetEnds(std::nullopt);
    dayConnections_.clear();
    dayFile_ = QFile::encodeName(path).toStdString();
    note_->setText(QString::fromUtf8("読み込み中: %1").arg(path));
    stopReading_ = std::make_shared<std::atomic<bool>>(false);
    const bool pairMode = pairMode_ && pairMode_();
    reading_ = offLoop_.Offload<std::shared_ptr<FileConnections>>(
        [file = dayFile_, stop = stopReading_, pairMode] {
            auto read = std::make_shared<FileConnections>();
            read->fault = ReadPastConnections(file, pairMode, read->connections, stop.get());
            return read;
        },
        [this, path](std::shared_ptr<FileConnections> read) {
            reading_ = 0;
            dayConnections_ = std::move(read->connections);
            for (std::size_t i = 0; i < dayConnections_.size(); ++i) {
                choice_->addItem(QString::fromStdString(PastConnectionText(dayConnections_[i])),
                                 PastEntry('d', i));
            }
            choice_->setCurrentIndex(-1);
            const bool whole =
                read->fault.Ok() || read->fault.reason == FileReadFault::Reason::Grew;
            if (!whole) {
                note_->setText(QString::fromStdString(
                    FileReadFaultText(QFile::encodeName(path).toStdString(), read->fault)));
            } else {
                note_->setText(QString::fromUtf8("%1: 接続 %2件")
                                   .arg(path)
                                   .arg(static_cast<qulonglong>(dayConnections_.size())));
            }
            emit PastRead();
        });
    if (reading_ == 0) note_->setText(QString::fromUtf8("読み込めませんでした: %1").arg(path));
}

void ConversationPage::Choose(int index) {
    const QVariant data = choice_->itemData(index);
    if (data.typeId() == QMetaType::QString) {
        const QString entry = data.toString();
        const std::size_t at = entry.mid(1).toULongLong();
        const std::vector<PastConnection>* past = entry.startsWith('h') && historyFinder_
                                                      ? &historyFinder_->Connections()
                                                      : &dayConnections_;
        if (at < past->size()) ShowPast((*past)[at]);
        return;
    }
    const std::uint64_t id = data.toULongLong();
    const std::vector<ConnectionStatus> connections = relay_.Connections();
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
    live_ = true;
    liveId_ = first->id;
    livePartner_ = partner != nullptr ? partner->id : 0;
    model_.SetLinkByBytes(false);
    model_.SetEnds(EndOf(*first), upstream);
    note_->setText(partner != nullptr ? QString::fromUtf8(kPairNote) : QString());
    model_.Update(history_);
    table_->scrollToBottom();
    ShowSendable();
}

// A past conversation: the data lines from its 接続 line to its last 切断 line.
void ConversationPage::ShowPast(const PastConnection& connection) {
    live_ = false;
    liveId_ = 0;
    livePartner_ = 0;
    ShowSendable();
    model_.SetEnds(std::nullopt);
    model_.SetEnds(connection.first, connection.upstream);
    const QString pairNote = connection.upstream ? QString::fromUtf8(kPairNote) : QString();
    if (dayFile_.empty()) {
        model_.SetLinkByBytes(false);
        const std::deque<LogLine>& lines = history_.Lines();
        const std::uint64_t firstNumber = history_.Appended() - lines.size() + 1;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::uint64_t number = firstNumber + i;
            if (number < connection.fromLine) continue;
            if (!connection.Open() && number > connection.toLine) break;
            model_.Take(lines[i]);
        }
        note_->setText(pairNote);
        table_->scrollToBottom();
        return;
    }
    // The lines of a day file are read back a block each, so a pair's halves are linked by
    // their bytes.
    model_.SetLinkByBytes(true);
    StopReading();
    note_->setText(QString::fromUtf8("読み込み中..."));
    stopReading_ = std::make_shared<std::atomic<bool>>(false);
    reading_ = offLoop_.Offload<std::shared_ptr<FileConnections>>(
        [file = dayFile_, stop = stopReading_, connection] {
            auto read = std::make_shared<FileConnections>();
            read->fault = ReadPastLines(file, connection, read->lines, stop.get());
            return read;
        },
        [this, pairNote](std::shared_ptr<FileConnections> read) {
            reading_ = 0;
            for (const LogLine& line : read->lines) model_.Take(line);
            note_->setText(pairNote);
            table_->scrollToBottom();
            emit PastRead();
        });
}

SaveQuestion ConversationPage::ExportQuestion(Export kind) const {
    // The name says which conversation: the first end's channel and port.
    QString base = QStringLiteral("conversation");
    if (model_.First()) {
        base += QString("_CH%1_%2")
                    .arg(model_.First()->channel)
                    .arg(QString::fromStdString(model_.First()->port));
    }
    const QString all = QString::fromUtf8(";;すべてのファイル (*)");
    const QString folder = QFile::decodeName(logDirectory_.c_str());
    switch (kind) {
        case kRawFromFirst:
        case kRawToFirst:
            return SaveQuestion{
                QString::fromUtf8("バイトの書き出し"), QString::fromUtf8("バイト (*.bin)") + all,
                base + (kind == kRawFromFirst ? "_from.bin" : "_to.bin"), "bin", folder};
        case kText:
            return SaveQuestion{QString::fromUtf8("テキストの書き出し"),
                                QString::fromUtf8("テキスト (*.txt)") + all, base + ".txt", "txt",
                                folder};
        case kCsv:
            return SaveQuestion{QString::fromUtf8("CSVの書き出し"),
                                QString::fromUtf8("CSV (*.csv)") + all, base + ".csv", "csv",
                                folder};
        case kPcap:
            return SaveQuestion{QString::fromUtf8("pcapの書き出し"),
                                QString::fromUtf8("キャプチャ (*.pcap)") + all, base + ".pcap",
                                "pcap", folder};
    }
    return {};
}

bool ConversationPage::ExportTo(Export kind, const QString& path) {
    const std::string file = QFile::encodeName(path).toStdString();
    if (!model_.First()) {
        note_->setText(QString::fromUtf8("会話が選ばれていません。"));
        return false;
    }
    std::string error;
    if (kind == kPcap) {
        if (!WriteConversationPcap(model_, file, error)) {
            note_->setText(QString::fromUtf8("書き出せませんでした: %1: %2")
                               .arg(path, QString::fromStdString(error)));
            return false;
        }
    } else {
        const std::string content =
            kind == kRawFromFirst ? ConversationRaw(model_, ConversationModel::kFromFirst)
            : kind == kRawToFirst ? ConversationRaw(model_, ConversationModel::kToFirst)
            : kind == kText       ? ConversationText(model_)
                                  : ConversationCsv(model_);
        const int failed = ReplaceByRename(file, content, 0644);
        if (failed != 0) {
            note_->setText(
                QString::fromUtf8("書き出せませんでした: %1: %2")
                    .arg(path, QString::fromStdString(Cp932ToUtf8(SystemErrorText(failed)))));
            return false;
        }
    }
    note_->setText(QString::fromUtf8("書き出しました: %1").arg(path));
    return true;
}

void ConversationPage::Refresh() {
    ReadConnections();
    if (live_) model_.Update(history_);
    ShowSendable();
}

QLineEdit* ConversationPage::SendLine() const {
    return typed_->Line();
}

void ConversationPage::ShowSendable() {
    QString reason;
    if (liveId_ == 0) {
        reason = live_ || model_.First()
                     ? QString::fromUtf8("過去の会話には送信できません。")
                     : QString::fromUtf8("接続を選ぶと、その接続へ送信できます。");
    } else {
        bool open = false;
        for (const ConnectionStatus& connection : relay_.Connections()) {
            open = open || connection.id == liveId_;
        }
        if (!open) reason = QString::fromUtf8("この接続はもう開いていません。");
    }
    const bool sendable = reason.isEmpty();
    sendButton_->setEnabled(sendable);
    typed_->Line()->setEnabled(sendable);
    sendEnd_->setVisible(livePartner_ != 0);
    sendEnd_->setItemText(0, QString::fromUtf8(livePartner_ != 0 ? "クライアントへ" : "相手へ"));
    sendButton_->setToolTip(reason);
    typed_->Line()->setPlaceholderText(reason);
}

bool ConversationPage::Send() {
    ShowSendable();
    if (!sendButton_->isEnabled()) return false;
    const bool toUpstream = livePartner_ != 0 && sendEnd_->currentIndex() == 1;
    const std::uint64_t id = toUpstream ? livePartner_ : liveId_;
    int channel = 0;
    for (const ConnectionStatus& connection : relay_.Connections()) {
        if (connection.id == id) channel = connection.channel;
    }
    const TypedTarget target{channel, id};
    const QString text = typed_->Line()->text();
    const TypedOutcome outcome = relay_.SendTyped(target, text.toStdString(), typed_->Form());
    return typed_->ShowOutcome(outcome, target, text, sendMessage_);
}

}  // namespace kavrel
