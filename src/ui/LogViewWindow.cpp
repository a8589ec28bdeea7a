#include "ui/LogViewWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "log/LogExport.h"
#include "platform/Cp932.h"
#include "ui/ByteViewText.h"

namespace kavrel {
namespace {

constexpr unsigned kKindMasks[] = {kKindReceived, kKindSent, kKindConnected, kKindDisconnected,
                                   kKindError};
constexpr const char* kKindTexts[] = {"受", "送", "接続", "切断", "*ER*"};

}  // namespace

LogViewWindow::LogViewWindow(const LogHistory& history, LoopHandOver& offLoop, QWidget* parent)
    : QWidget(parent, Qt::Window), history_(history), source_(&history), offLoop_(offLoop) {
    setWindowTitle("ログ表示");
    auto* layout = new QVBoxLayout(this);

    auto* bar = new QHBoxLayout;
    text_ = new QLineEdit(this);
    text_->setPlaceholderText("検索する文字列");
    hex_ = new QCheckBox("16進", this);
    channel_ = new QComboBox(this);
    channel_->addItems({"全CH", "CH1", "CH2"});
    connection_ = new QLineEdit(this);
    connection_->setPlaceholderText("相手 (アドレス:ポート)");
    bar->addWidget(text_, 3);
    bar->addWidget(hex_);
    bar->addWidget(channel_);
    bar->addWidget(connection_, 2);
    for (int i = 0; i < 5; ++i) {
        kinds_[i] = new QCheckBox(QString::fromUtf8(kKindTexts[i]), this);
        kinds_[i]->setChecked(true);
        bar->addWidget(kinds_[i]);
        connect(kinds_[i], &QCheckBox::toggled, this, [this] { Refresh(); });
    }
    layout->addLayout(bar);

    auto* steps = new QHBoxLayout;
    auto* previous = new QPushButton("前へ", this);
    auto* next = new QPushButton("次へ", this);
    pause_ = new QCheckBox("一時停止", this);
    state_ = new QLabel(this);
    auto* save = new QPushButton("CSV保存...", this);
    auto* saveBytes = new QPushButton("接続のバイト保存...", this);
    auto* open = new QPushButton("ファイルを開く...", this);
    live_ = new QPushButton("ライブ", this);
    live_->setToolTip("ファイルではなく、いまの履歴を表示します");
    live_->setEnabled(false);
    source_label_ = new QLabel("履歴", this);
    encoding_ = new QComboBox(this);
    encoding_->addItems({"Shift_JIS (932)", "UTF-8"});
    steps->addWidget(previous);
    steps->addWidget(next);
    steps->addWidget(pause_);
    steps->addWidget(state_, 1);
    steps->addWidget(new QLabel("文字:", this));
    steps->addWidget(encoding_);
    steps->addWidget(save);
    steps->addWidget(saveBytes);
    layout->addLayout(steps);

    auto* files = new QHBoxLayout;
    files->addWidget(open);
    files->addWidget(live_);
    files->addWidget(source_label_, 1);
    layout->addLayout(files);

    auto* split = new QSplitter(Qt::Vertical, this);
    list_ = new QListWidget(split);
    list_->setUniformItemSizes(true);  // lays out a long list without measuring each line
    bytes_ = new QPlainTextEdit(split);
    bytes_->setReadOnly(true);
    bytes_->setLineWrapMode(QPlainTextEdit::NoWrap);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    list_->setFont(fixed);
    bytes_->setFont(fixed);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    layout->addWidget(split, 1);

    connect(text_, &QLineEdit::textChanged, this, [this] { Refresh(); });
    connect(connection_, &QLineEdit::textChanged, this, [this] { Refresh(); });
    connect(hex_, &QCheckBox::toggled, this, [this] { Refresh(); });
    connect(channel_, &QComboBox::currentIndexChanged, this, [this] { Refresh(); });
    connect(pause_, &QCheckBox::toggled, this, [this] { Refresh(); });
    connect(encoding_, &QComboBox::currentIndexChanged, this, [this] { ShowSelected(); });
    connect(list_, &QListWidget::currentRowChanged, this, [this] { ShowSelected(); });
    connect(previous, &QPushButton::clicked, this, [this] { Step(-1); });
    connect(next, &QPushButton::clicked, this, [this] { Step(1); });
    new QShortcut(QKeySequence::FindNext, this, [this] { Step(1); });
    new QShortcut(QKeySequence::FindPrevious, this, [this] { Step(-1); });
    connect(save, &QPushButton::clicked, this, [this] {
        const QString path =
            QFileDialog::getSaveFileName(this, "CSV保存", QString(), "CSV (*.csv)");
        if (!path.isEmpty()) SaveCsv(path);
    });
    connect(saveBytes, &QPushButton::clicked, this, [this] {
        const QString raw = "そのまま (*.bin)";
        const QString od = "od -Ax -tx1 (*.txt)";
        const QString array = "C の配列 (*.c)";
        QString chosen;
        const QString path = QFileDialog::getSaveFileName(this, "接続のバイト保存", QString(),
                                                          raw + ";;" + od + ";;" + array, &chosen);
        if (path.isEmpty()) return;
        SaveConnectionBytes(path, chosen == od      ? BytesFormat::Od
                                  : chosen == array ? BytesFormat::CArray
                                                    : BytesFormat::Raw);
    });
    connect(open, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(
            this, "ファイルを開く", QString(),
            "ログとキャプチャ (*.log *.pcap *.pcapng *.cap);;すべてのファイル (*)");
        if (!path.isEmpty()) OpenFile(path);
    });
    connect(live_, &QPushButton::clicked, this, [this] { ShowHistory(); });
    // The history changes on the window's thread; a look twice a second is enough for
    // reading, and costs nothing while nothing changes.
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (isVisible() && !ShowsFile() && history_.Appended() != shownAppended_) Refresh();
    });
    timer_->start(500);
    resize(900, 600);
    Refresh();
}

bool LogViewWindow::ReadFilter(LogFilter& filter) const {
    filter = LogFilter{};
    const std::string text = Utf8ToCp932(text_->text().toStdString());
    if (hex_->isChecked()) {
        if (!text.empty() && !ParseHexBytes(text, filter.bytes)) return false;
    } else {
        filter.text = text;
    }
    filter.channel = channel_->currentIndex();
    filter.connection = connection_->text().trimmed().toStdString();
    filter.kinds = kKindOther;
    for (int i = 0; i < 5; ++i) {
        if (kinds_[i]->isChecked()) filter.kinds |= kKindMasks[i];
    }
    return true;
}

LogViewWindow::~LogViewWindow() {
    if (stopLoading_) *stopLoading_ = true;
    offLoop_.Drop(loading_);
}

void LogViewWindow::OpenFile(const QString& path) {
    if (Loading()) {
        // One file at a time: the one being read is given up.
        *stopLoading_ = true;
        offLoop_.Drop(loading_);
        loading_ = 0;
    }
    stopLoading_ = std::make_shared<std::atomic<bool>>(false);
    loadingPath_ = path;
    source_label_->setText(QString("読み込み中: %1").arg(path));
    loading_ = offLoop_.Offload<std::unique_ptr<PastLog>>(
        [file = path.toStdString(), stop = stopLoading_] {
            return std::make_unique<PastLog>(ReadPastLog(file, stop.get()));
        },
        [this](std::unique_ptr<PastLog> read) { Loaded(std::move(read)); });
}

void LogViewWindow::Loaded(std::unique_ptr<PastLog> read) {
    loading_ = 0;
    if (!read->fault.Ok()) {
        source_label_->setText(
            QString::fromStdString(FileReadFaultText(loadingPath_.toStdString(), read->fault)));
        return;
    }
    opened_ = std::move(read);
    openedPath_ = loadingPath_;
    source_ = &opened_->lines;
    live_->setEnabled(true);
    QString what = openedPath_;
    if (opened_->capture) {
        QString counts = QString("キャプチャ: %1 パケット, データ %2, 中継の接続 %3")
                             .arg(opened_->counts.packets)
                             .arg(opened_->counts.dataSegments)
                             .arg(opened_->counts.relayed);
        // Packets libtins could not take apart are left out; the rest is shown.
        if (opened_->counts.unreadable > 0) {
            counts += QString(", 読めずに飛ばしたパケット %1").arg(opened_->counts.unreadable);
        }
        what += "  (" + counts + ")";
    }
    source_label_->setText(what);
    list_->clear();
    Refresh();
}

void LogViewWindow::ShowHistory() {
    source_ = &history_;
    opened_.reset();
    live_->setEnabled(false);
    source_label_->setText("履歴");
    list_->clear();
    shownAppended_ = 0;
    Refresh();
}

void LogViewWindow::Refresh() {
    if (pause_->isChecked() && !ShowsFile()) {
        const std::uint64_t waiting = history_.Appended() - shownAppended_;
        state_->setText(QString("一時停止中: 新しい行 %1").arg(waiting));
        return;
    }
    LogFilter filter;
    if (!ReadFilter(filter)) {
        state_->setText("16進として読めません");
        return;
    }
    shown_.clear();
    for (const LogLine& line : source_->Lines()) {
        if (filter.Matches(line)) shown_.push_back(line);
    }
    if (!ShowsFile()) shownAppended_ = history_.Appended();
    const int row = list_->currentRow();
    list_->clear();
    QStringList items;
    items.reserve(static_cast<qsizetype>(shown_.size()));
    std::string utf8;
    for (const LogLine& line : shown_) {
        utf8.clear();
        utf8_.Append(utf8, line.Item(256));
        items.append(QString::fromStdString(utf8));
    }
    list_->addItems(items);
    state_->setText(QString("%1 / %2 行").arg(shown_.size()).arg(source_->Count()));
    if (row >= 0 && row < list_->count()) list_->setCurrentRow(row);
}

void LogViewWindow::ShowSelected() {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(shown_.size())) {
        bytes_->clear();
        return;
    }
    const auto encoding =
        encoding_->currentIndex() == 1 ? ByteViewEncoding::Utf8 : ByteViewEncoding::Cp932;
    bytes_->setPlainText(ByteViewText(shown_[static_cast<std::size_t>(row)], encoding));
}

void LogViewWindow::Step(int by) {
    if (list_->count() == 0) return;
    const int row = list_->currentRow();
    const int next =
        row < 0 ? (by > 0 ? 0 : list_->count() - 1) : (row + by + list_->count()) % list_->count();
    list_->setCurrentRow(next);
}

bool LogViewWindow::SaveConnectionBytes(const QString& path, BytesFormat format) const {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(shown_.size())) return false;
    const LogLine& selected = shown_[static_cast<std::size_t>(row)];
    const LineFields fields = ReadLineFields(selected.Head());
    if (selected.Data() == nullptr) return false;
    std::vector<const LogLine*> lines;
    for (const LogLine& line : source_->Lines()) lines.push_back(&line);
    const std::string bytes =
        ConnectionBytes(lines, ConnectionOf(fields), fields.kind == LineKind::Received);
    const std::string out = format == BytesFormat::Od       ? OdDump(bytes)
                            : format == BytesFormat::CArray ? CArray(bytes, "connection")
                                                            : bytes;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file.write(out.data(), static_cast<qint64>(out.size())) ==
           static_cast<qint64>(out.size());
}

bool LogViewWindow::SaveCsv(const QString& path) const {
    std::vector<const LogLine*> lines;
    for (const LogLine& line : shown_) lines.push_back(&line);
    const std::string csv = ExportCsv(lines);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file.write(csv.data(), static_cast<qint64>(csv.size())) ==
           static_cast<qint64>(csv.size());
}

}  // namespace kavrel
