#include "ui/LogViewWindow.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <climits>
#include <deque>
#include <iterator>

#include "log/DayFileReader.h"
#include "log/LineNumbers.h"
#include "log/LogExport.h"
#include "log/PastLogReader.h"
#include "platform/Cp932.h"
#include "platform/FileDescriptor.h"
#include "platform/Uninterrupted.h"
#include "ui/ByteViewText.h"
#include "ui/FileLines.h"
#include "ui/SaveDialog.h"
#include "ui/WindowFonts.h"

namespace kavrel {
namespace {

constexpr unsigned kKindMasks[] = {kKindReceived,     kKindSent,  kKindConnected,
                                   kKindDisconnected, kKindError, kKindDecoded};
constexpr const char* kKindTexts[] = {"受", "送", "接続", "切断", "*ER*", "解析"};
constexpr int kKindBoxes = 6;

// The start of a day file read at once, so its first screen shows before it is indexed.
constexpr std::size_t kHeadBytes = 256 * 1024;
constexpr std::size_t kHeadLines = 500;
// Lines written to a CSV or looked through for a connection's bytes at a time.
constexpr std::uint64_t kBatchLines = 4096;
// ... and at most about this many bytes of them: lines may be up to 1 MiB long each.
constexpr std::size_t kBatchBytes = 1024 * 1024;

// The bytes a line holds, near enough.
std::size_t BytesOf(const LogLine& line) {
    return line.Head().size() + (line.Data() != nullptr ? line.Data()->Length() : 0);
}

// The whole lines with a stamp at the start of the file at `path`; none when it cannot
// be read (the index then says why).
std::vector<LogLine> HeadLines(const std::string& path) {
    std::vector<LogLine> lines;
    FileDescriptor file(Uninterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!file.IsOpen()) return lines;
    std::string block(kHeadBytes, '\0');
    const ssize_t n =
        Uninterrupted([&] { return ::pread(file.Get(), block.data(), block.size(), 0); });
    if (n <= 0) return lines;
    block.resize(static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (lines.size() < kHeadLines) {
        const std::size_t end = block.find('\n', start);
        if (end == std::string::npos) break;
        std::string_view record(block.data() + start, end - start);
        if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
        LineStamp stamp;
        const std::size_t stampLength = ReadLineStamp(record, stamp);
        if (stampLength == 0) break;
        lines.push_back(DayFileLine(record.substr(stampLength), stamp));
        start = end + 1;
    }
    return lines;
}

bool TakesAll(const LogFilter& filter) {
    return filter.Empty();
}

std::string NameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The folder whose next day's file follows the day file at `path`: its own, when the file
// is the newest day file there (of its name); empty otherwise.
std::string NextDayFolder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    const std::vector<std::string> files = DayFilesOf(folder, NameOf(path));
    if (files.empty() || NameOf(files.back()) != NameOf(path)) return {};
    return folder;
}

// What the line under the buttons calls day files shown as one log.
QString TimelineLabel(const std::vector<std::string>& files) {
    return QString("%1 … %2 (%3 ファイル)")
        .arg(QString::fromStdString(files.front()))
        .arg(QString::fromStdString(NameOf(files.back())))
        .arg(files.size());
}

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// The rows the list shows: lines of a history (the live one or a capture's), by their
// numbers in it; or a day file's first lines while it is indexed, then every line of the
// index or the numbers of the lines a filter found. A line is read from the file when it
// is asked for, as the view needs the rows it shows.
class DayFileRows {
  public:
    explicit DayFileRows(const Cp932Utf8Table& utf8) : utf8_(utf8) {}

    void ShowHistory(const LogHistory& history) {
        ShowHead({});
        history_ = &history;
    }
    // Today's day file before the history: its lines 1 to `end`, or with `filtered` those
    // of them given by AddPrefixMatches.
    void SetPrefix(std::shared_ptr<const IndexedDayFile> file, bool filtered) {
        prefix_ = std::move(file);
        prefixFiltered_ = filtered;
        prefixEnd_ = 0;
        prefixMatches_.Clear();
    }
    void SetPrefixEnd(std::uint64_t end) { prefixEnd_ = prefix_ ? end : 0; }
    void AddPrefixMatches(const std::vector<std::uint64_t>& lines) {
        for (const std::uint64_t line : lines) prefixMatches_.Add(line);
    }
    int PrefixRows() const {
        if (!prefix_) return 0;
        if (!prefixFiltered_)
            return static_cast<int>(std::min<std::uint64_t>(prefixEnd_, INT_MAX / 2));
        return static_cast<int>(
            std::min<std::uint64_t>(prefixMatches_.CountUpTo(prefixEnd_), INT_MAX / 2));
    }
    // A line of the history, by its number (as counted by Appended, from 0), after the
    // rows already there.
    void AddHistoryLine(std::uint64_t number) { numbers_.push_back(number); }
    // Drops the first rows, whose lines the history no longer holds; how many it dropped.
    int DropGone() {
        if (history_ == nullptr) return 0;
        const std::uint64_t oldest = history_->Appended() - history_->Lines().size();
        int dropped = 0;
        while (!numbers_.empty() && numbers_.front() < oldest) {
            numbers_.pop_front();
            ++dropped;
        }
        return dropped;
    }
    bool ShowsHistory() const { return history_ != nullptr; }
    const LogHistory* Source() const { return history_; }

    void ShowHead(std::vector<LogLine> head) {
        head_ = std::move(head);
        file_.reset();
        matches_.Clear();
        history_ = nullptr;
        numbers_.clear();
        SetPrefix(nullptr, false);
    }
    void ShowFile(std::shared_ptr<const FileLines> file, bool filtered) {
        ShowHead({});
        file_ = std::move(file);
        filtered_ = filtered;
    }
    // The lines a filter found, in order; those beyond the lines the file has so far (its
    // index still built) show once it has them.
    void AddMatches(const std::vector<std::uint64_t>& lines) {
        if (!file_ || !filtered_) return;
        for (const std::uint64_t line : lines) {
            if (matches_.Size() >= static_cast<std::uint64_t>(INT_MAX)) break;  // rows are ints
            matches_.Add(line);
        }
    }
    void Clear() { ShowHead({}); }
    // The line at `row`, or with `after` the line that many after it where it comes from
    // (the history, the file), shown or not.
    bool LineAt(int row, LogLine& out, int after = 0) const {
        if (row < 0 || row >= rowCount()) return false;
        const auto at = static_cast<std::size_t>(row);
        if (history_ != nullptr) {
            const int prefix = PrefixRows();
            if (row < prefix) {
                return prefix_->Line((prefixFiltered_ ? prefixMatches_.At(at) : at + 1) + after,
                                     out);
            }
            // A paused list may show a line the history has dropped since: it reads empty.
            const std::size_t number = at - static_cast<std::size_t>(prefix);
            const std::deque<LogLine>& lines = history_->Lines();
            const std::uint64_t oldest = history_->Appended() - lines.size();
            const std::uint64_t wanted = numbers_[number] + static_cast<std::uint64_t>(after);
            if (numbers_[number] < oldest || wanted >= history_->Appended()) return false;
            out = lines[static_cast<std::size_t>(wanted - oldest)];
            return true;
        }
        if (!file_) {
            if (after != 0) return false;
            out = head_[at];
            return true;
        }
        if (!filtered_) return file_->Line(at + 1 + after, out);
        return file_->Line(matches_.At(at) + after, out);
    }
    // The summary of the decoded message of the row's line (from the 解析 line after it),
    // code page 932; empty for none.
    std::string Summary(int row) const {
        LogLine line{std::string()};
        LogLine next{std::string()};
        // Only a Received line has one: no other line costs a second read.
        if (!LineAt(row, line) || line.Data() == nullptr ||
            ReadLineFields(line.Head()).kind != LineKind::Received || !LineAt(row, next, 1)) {
            return {};
        }
        return std::string(SummaryFor(line, next));
    }

    // The last line a filter found (0: none).
    std::uint64_t LastMatch() const { return matches_.Last(); }

    int rowCount() const {
        if (history_ != nullptr) return PrefixRows() + static_cast<int>(numbers_.size());
        if (!file_) return static_cast<int>(head_.size());
        if (filtered_) {
            const std::uint64_t lines = file_->Lines();
            return static_cast<int>(matches_.Last() <= lines ? matches_.Size()
                                                             : matches_.CountUpTo(lines));
        }
        return static_cast<int>(std::min<std::uint64_t>(file_->Lines(), INT_MAX));
    }
    QString Text(int row) const {
        LogLine line{std::string()};
        if (!LineAt(row, line)) return {};
        std::string utf8;
        utf8_.Append(utf8, line.Item(256));
        return QString::fromStdString(utf8);
    }

  private:
    const Cp932Utf8Table& utf8_;
    std::vector<LogLine> head_;
    std::shared_ptr<const FileLines> file_;
    bool filtered_ = false;
    LineNumbers matches_;  // the lines a filter found
    const LogHistory* history_ = nullptr;
    std::deque<std::uint64_t> numbers_;  // of the history's lines shown
    std::shared_ptr<const IndexedDayFile> prefix_;
    std::uint64_t prefixEnd_ = 0;
    bool prefixFiltered_ = false;
    LineNumbers prefixMatches_;
};

// The rows in view: a screenful of a DayFileRows from `top` on. The list view keeps a
// position for every row its model has, so it is given a screen, not the file's rows.
class RowsInView : public QAbstractTableModel {
  public:
    RowsInView(const DayFileRows& rows, QObject* parent)
        : QAbstractTableModel(parent), rows_(rows) {}

    void Show(int top, int count) {
        beginResetModel();
        top_ = top;
        count_ = count;
        endResetModel();
    }
    int Top() const { return top_; }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : count_;
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : 2;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
        if (index.column() == 1) {
            return QString::fromStdString(Cp932ToUtf8(rows_.Summary(top_ + index.row())));
        }
        return rows_.Text(top_ + index.row());
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
        return section == 1 ? QString("解析") : QString("行");
    }

  private:
    const DayFileRows& rows_;
    int top_ = 0;
    int count_ = 0;
};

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
    field_ = new QLineEdit(this);
    field_->setPlaceholderText("解析 (fc=3, exc)");
    field_->setToolTip(
        "解析した内容の項目: 項目=値 (fc=3, addr=100) か項目名だけ (exc: その項目がある)");
    bar->addWidget(field_, 2);
    connect(field_, &QLineEdit::textChanged, this, [this] { Refresh(); });
    for (int i = 0; i < kKindBoxes; ++i) {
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
    // A long count never widens the window: it is cut, and whole in its tooltip.
    state_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    state_->setMinimumWidth(120);
    auto* save = new QPushButton("CSV保存...", this);
    auto* saveBytes = new QPushButton("接続のバイト保存...", this);
    auto* open = new QPushButton("ファイルを開く...", this);
    open->setToolTip("日ごとのログファイルかキャプチャ (複数のログファイルは一つのログとして)");
    auto* openFolder = new QPushButton("フォルダを開く...", this);
    openFolder->setToolTip("フォルダの日ごとのログファイルを日付の順に一つのログとして");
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
    files->addWidget(openFolder);
    files->addWidget(live_);
    files->addWidget(source_label_, 1);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 1000);
    progress_->hide();
    stop_ = new QPushButton("中止", this);
    stop_->setToolTip("ファイル全体の検索を止めます (見つかった行は残ります)");
    stop_->hide();
    files->addWidget(progress_);
    files->addWidget(stop_);
    layout->addLayout(files);

    auto* split = new QSplitter(Qt::Vertical, this);
    rows_ = std::make_unique<DayFileRows>(utf8_);
    view_ = new RowsInView(*rows_, this);
    auto* fileArea = new QWidget(split);
    auto* fileLayout = new QHBoxLayout(fileArea);
    fileLayout->setContentsMargins(0, 0, 0, 0);
    fileLayout->setSpacing(0);
    fileList_ = new QTreeView(fileArea);
    fileList_->setModel(view_);
    fileList_->setUniformRowHeights(true);
    fileList_->setRootIsDecorated(false);
    fileList_->setItemsExpandable(false);
    fileList_->setAllColumnsShowFocus(true);
    fileList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The line takes what the 解析 column leaves; both are cut at their ends (tooltips show
    // them whole).
    fileList_->header()->setStretchLastSection(false);
    fileList_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    fileList_->header()->setSectionResizeMode(1, QHeaderView::Interactive);
    fileList_->header()->resizeSection(1, 320);
    fileList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fileList_->viewport()->installEventFilter(this);
    fileList_->installEventFilter(this);
    fileScroll_ = new QScrollBar(Qt::Vertical, fileArea);
    fileLayout->addWidget(fileList_, 1);
    fileLayout->addWidget(fileScroll_);
    connect(fileScroll_, &QScrollBar::valueChanged, this, [this] { LayOutFileRows(); });
    bytes_ = new QPlainTextEdit(split);
    bytes_->setReadOnly(true);
    bytes_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The log's lines and bytes as the main window's list shows them.
    fileList_->setFont(LogLineFont());
    bytes_->setFont(LogLineFont());
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    layout->addWidget(split, 1);

    connect(text_, &QLineEdit::textChanged, this, [this] { Refresh(); });
    connect(connection_, &QLineEdit::textChanged, this, [this] { Refresh(); });
    connect(hex_, &QCheckBox::toggled, this, [this] { Refresh(); });
    connect(channel_, &QComboBox::currentIndexChanged, this, [this] { Refresh(); });
    connect(pause_, &QCheckBox::toggled, this, [this] { Refresh(); });
    connect(encoding_, &QComboBox::currentIndexChanged, this, [this] { ShowSelected(); });
    connect(previous, &QPushButton::clicked, this, [this] { Step(-1); });
    connect(next, &QPushButton::clicked, this, [this] { Step(1); });
    new QShortcut(QKeySequence::FindNext, this, [this] { Step(1); });
    new QShortcut(QKeySequence::FindPrevious, this, [this] { Step(-1); });
    connect(save, &QPushButton::clicked, this, [this] {
        const std::optional<QString> path = AskSavePath(this, CsvQuestion());
        if (path) SaveCsv(*path);
    });
    connect(saveBytes, &QPushButton::clicked, this, [this] {
        const std::optional<SaveAnswer> answer = AskSave(this, BytesQuestion());
        if (!answer) return;
        SaveConnectionBytes(answer->path, answer->filter == 1   ? BytesFormat::Od
                                          : answer->filter == 2 ? BytesFormat::CArray
                                                                : BytesFormat::Raw);
    });
    connect(open, &QPushButton::clicked, this, [this] {
        const QStringList paths = QFileDialog::getOpenFileNames(
            this, "ファイルを開く", QString(),
            "ログとキャプチャ (*.log *.pcap *.pcapng *.cap);;すべてのファイル (*)");
        if (!paths.isEmpty()) OpenFiles(paths);
    });
    connect(openFolder, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getExistingDirectory(this, "フォルダを開く");
        if (!path.isEmpty()) OpenFiles({path});
    });
    connect(live_, &QPushButton::clicked, this, [this] { ShowHistory(); });
    connect(stop_, &QPushButton::clicked, this, [this] { StopFilter(); });
    connect(fileList_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (laying_) return;
                currentFileRow_ = current.isValid() ? view_->Top() + current.row() : -1;
                ShowSelected();
            });
    // What a day file's threads have done is looked at often enough to seem to flow.
    fileTimer_ = new QTimer(this);
    connect(fileTimer_, &QTimer::timeout, this, [this] { TakeFileWork(); });
    // The history changes on the window's thread; a look twice a second is enough for
    // reading, and costs nothing while nothing changes.
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] {
        // A day file being written is followed; a look at its size costs next to nothing.
        if (ShowsDayFile()) {
            FollowFile();
            return;
        }
        if (!isVisible() || ShowsFile()) return;
        // The day file switched on, or a new day's file, since the list was made.
        const std::string path = dayPathOf_ ? dayPathOf_() : std::string();
        if (!path.empty() && (path != todayPath_ || (!today_ && SeamDue()))) {
            ShowTodayFile();
        }
        TakeNewLines();
    });
    timer_->start(500);
    resize(900, 600);
    Refresh();
}

QString LogViewWindow::BadFilterText() const {
    LogFilter filter;
    const std::string text = Utf8ToCp932(text_->text().toStdString());
    if (hex_->isChecked() && !text.empty() && !ParseHexBytes(text, filter.bytes)) {
        return "16進として読めません";
    }
    return "解析の項目は 項目=値 か 項目名 です (fc=3, exc)";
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
    const std::string field = field_->text().trimmed().toStdString();
    if (!field.empty() && !ParseDecodedField(field, filter.field)) return false;
    filter.kinds = kKindOther;
    for (int i = 0; i < kKindBoxes; ++i) {
        if (kinds_[i]->isChecked()) filter.kinds |= kKindMasks[i];
    }
    return true;
}

LogViewWindow::~LogViewWindow() {
    if (stopSeam_) *stopSeam_ = true;
    offLoop_.Drop(seaming_);
    if (todayFound_) todayFound_->stop = true;
    offLoop_.Drop(todayFiltering_);
    DropDayFile();
}

void LogViewWindow::DropDayFile() {
    if (stopIndexing_) *stopIndexing_ = true;
    offLoop_.Drop(indexing_);
    indexing_ = 0;
    if (found_) found_->stop = true;
    offLoop_.Drop(filtering_);
    filtering_ = 0;
    found_.reset();
    growth_.reset();
    progress_->hide();
    stop_->hide();
    fileTimer_->stop();
}

void LogViewWindow::OpenFile(const QString& path) {
    if (IsFolder(path.toStdString())) {
        OpenFiles({path});
        return;
    }
    if (Loading()) {
        // One file at a time: the one being read is given up.
        if (stopIndexing_) *stopIndexing_ = true;
        offLoop_.Drop(indexing_);
        indexing_ = 0;
    }
    const std::string file = path.toStdString();
    loadingPath_ = path;
    source_label_->setText(QString("読み込み中: %1").arg(path));
    const bool capture = LooksLikeCapture(file);
    // A day file: its first lines now, its index on a thread of its own, whose lines this
    // reader of the window's takes as they are indexed. A capture: its first lines now,
    // the rest once indexed (its reader is the index's own).
    auto reader = std::make_shared<IndexedDayFile>();
    if (!capture) (void)reader->Open(file);
    std::vector<LogLine> head = capture ? CaptureHead(file, kHeadLines) : HeadLines(file);
    const bool shownAtOnce = !head.empty();
    growth_.reset();  // of a file given up
    if (shownAtOnce) {
        DropDayFile();
        capture_ = capture;
        filePaths_ = {file};
        timeline_.reset();
        folder_.clear();
        if (capture) {
            // Its lines are taken as they are indexed, as a day file's are.
            dayFile_.reset();
            auto lines = std::make_unique<IndexedCapture>();
            (void)lines->Open(file);
            captureLines_ = std::make_shared<CaptureLines>(std::move(lines));
            fileLines_ = captureLines_;
        } else {
            dayFile_ = reader;
            timeline_ = std::make_shared<TimelineLines>();
            timeline_->Add(reader);
            fileLines_ = timeline_;
            folder_ = NextDayFolder(file);
        }
        ShowFileRows(path);
        head_ = std::move(head);
        dayFault_ = {};
        source_label_->setText(path);
        fileScroll_->setValue(0);  // a file is read from its start
    }
    struct stat info {};
    indexingSize_ = ::stat(file.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    stopIndexing_ = std::make_shared<std::atomic<bool>>(false);
    indexed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    progress_->setValue(0);
    progress_->show();
    fileTimer_->start(100);
    if (capture) {
        if (shownAtOnce) growth_ = std::make_shared<IndexGrowth>();
        indexing_ = offLoop_.Offload<std::unique_ptr<IndexedCapture>>(
            [file, stop = stopIndexing_, read = indexed_, growth = growth_] {
                auto indexed = std::make_unique<IndexedCapture>();
                if (indexed->Open(file).Ok()) {
                    indexed->Index(stop.get(), [&](std::uint64_t bytes) {
                        *read = bytes;
                        if (!growth) return;
                        const std::lock_guard<std::mutex> hold(growth->lock);
                        indexed->IndexedSoFar(growth->capture);
                    });
                }
                ::malloc_trim(0);  // as a day file's index does
                return indexed;
            },
            [this, path](std::unique_ptr<IndexedCapture> indexed) {
                CaptureIndexed(std::move(indexed), path);
            });
        if (!head_.empty() && capture_) FilterFile();
        return;
    }
    // Shown at once, its lines are taken as they are indexed.
    if (!head_.empty() && dayFile_ == reader) {
        growth_ = std::make_shared<IndexGrowth>();
        growth_->files.emplace_back();
    }
    indexing_ = offLoop_.Offload<std::unique_ptr<IndexedDayFile>>(
        [file, stop = stopIndexing_, read = indexed_, growth = growth_] {
            auto indexed = std::make_unique<IndexedDayFile>();
            if (indexed->Open(file).Ok()) {
                indexed->Index(stop.get(), [&](std::uint64_t bytes) {
                    *read = bytes;
                    if (growth) growth->Give(*indexed);
                });
            }
            // The chunks read are given back to the system, not kept by this thread's arena.
            ::malloc_trim(0);
            return indexed;
        },
        [this, path, reader](std::unique_ptr<IndexedDayFile> indexed) {
            Indexed(std::move(indexed), reader, path);
        });
    if (growth_) FilterFile();
}

void LogViewWindow::IndexGrowth::Give(const IndexedDayFile& indexed) {
    const std::lock_guard<std::mutex> hold(lock);
    File& file = files.back();
    const std::size_t had = file.starts.size();
    file.lines = indexed.IndexedSoFar(file.copied, file.starts);
    file.copied += file.starts.size() - had;
}

bool LogViewWindow::TakeIndexGrowth() {
    if (!growth_ || !fileLines_ || !dayView_) return false;
    const std::uint64_t had = fileLines_->Lines();
    // Only the window's thread reads its readers: the index's thread gave a copy.
    if (capture_) {
        IndexedCapture::Growth taken;
        {
            const std::lock_guard<std::mutex> hold(growth_->lock);
            std::swap(taken, growth_->capture);
        }
        if (!captureLines_ || taken.lines == 0) return false;
        captureLines_->AddIndexed(std::move(taken));
        return fileLines_->Lines() != had;
    }
    if (!timeline_) return false;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> taken;
    {
        const std::lock_guard<std::mutex> hold(growth_->lock);
        for (IndexGrowth::File& file : growth_->files) {
            taken.emplace_back(file.lines, std::move(file.starts));
            file.starts.clear();
        }
    }
    // A folder's files one after another: the index's thread has given all of a file
    // before it begins the next.
    for (std::size_t i = 0; i < taken.size() && i < filePaths_.size(); ++i) {
        if (i >= timeline_->Files()) {
            auto file = std::make_shared<IndexedDayFile>();
            (void)file->Open(filePaths_[i]);
            timeline_->Add(file);
            dayFile_ = std::move(file);
        }
        timeline_->File(i)->AddIndexed(taken[i].first, taken[i].second);
    }
    timeline_->Recount();
    return fileLines_->Lines() != had;
}

void LogViewWindow::Indexed(std::unique_ptr<IndexedDayFile> file,
                            std::shared_ptr<IndexedDayFile> reader, const QString& path) {
    indexing_ = 0;
    progress_->hide();
    if (!filtering_) fileTimer_->stop();
    const FileReadFault fault = file->Fault();
    const QString faultText = QString::fromStdString(FileReadFaultText(path.toStdString(), fault));
    if (file->Lines() == 0) {
        // Nothing whole to show: what was shown stays.
        source_label_->setText(fault.Ok() ? path + ": 行がありません。" : faultText);
        return;
    }
    // A file read only in part shows what is whole, and says where and why it stopped; one
    // that grew meanwhile is followed.
    const bool whole = fault.Ok() || fault.reason == FileReadFault::Reason::Grew;
    source_label_->setText(whole ? path : faultText);
    dayFault_ = fault;
    if (dayFile_ == reader && dayView_ && growth_) {
        // Shown while indexed: the rest of the index is taken, and a filter started
        // meanwhile goes on.
        const bool head = !head_.empty();
        // The index's reader takes the place of the window's: it holds the whole index,
        // the last chunk's lines before a fault too, and where its lines end.
        *dayFile_ = std::move(*file);
        growth_.reset();
        if (head) {
            FilterFile();
        } else {
            TakeFileWork();
        }
        return;
    }
    // A file whose first lines could not be shown at once: it is shown now.
    DropDayFile();
    *reader = std::move(*file);
    dayFile_ = std::move(reader);
    timeline_ = std::make_shared<TimelineLines>();
    timeline_->Add(dayFile_);
    fileLines_ = timeline_;
    folder_ = NextDayFolder(path.toStdString());
    capture_ = false;
    filePaths_ = {path.toStdString()};
    ShowFileRows(path);
    fileScroll_->setValue(0);
    FilterFile();
}

void LogViewWindow::FilterFile() {
    if (found_) found_->stop = true;
    offLoop_.Drop(filtering_);
    filtering_ = 0;
    found_.reset();
    stop_->hide();
    LogFilter filter;
    if (!ReadFilter(filter)) {
        state_->setText(BadFilterText());
        return;
    }
    if (indexing_ && (!fileLines_ || fileLines_->Lines() < head_.size())) {
        // Its first lines only, until the index has read as far.
        std::vector<LogLine> head;
        for (const LogLine& line : head_) {
            if (filter.Matches(line)) head.push_back(line);
        }
        rows_->ShowHead(std::move(head));
        currentFileRow_ = -1;
        LayOutFileRows();
        state_->setText(QString("%1 行 (索引を作っています)").arg(rows_->rowCount()));
        return;
    }
    head_.clear();
    fileFilter_ = filter;
    fileFiltered_ = !TakesAll(filter);
    if (TakesAll(filter)) {
        rows_->ShowFile(fileLines_, false);
        currentFileRow_ = -1;
        LayOutFileRows();
        TakeFileWork();
        return;
    }
    rows_->ShowFile(fileLines_, true);
    currentFileRow_ = -1;
    LayOutFileRows();
    found_ = std::make_shared<Found>();
    state_->setText("検索中...");
    stop_->show();
    fileTimer_->start(100);
    const LogFilter dayFilter = filter;
    // The filter reads the whole file on its own, while the index is still built too; its
    // matches are shown as the index reaches them.
    filtering_ = offLoop_.Offload<int>(
        [paths = filePaths_, capture = capture_, dayFilter, found = found_] {
            // Readers of its own: the window's one is read by the list meanwhile.
            FilterFiles(paths, capture, dayFilter, &found->stop, [&](std::uint64_t number) {
                const std::lock_guard<std::mutex> hold(found->lock);
                found->lines.push_back(number);
            });
            ::malloc_trim(0);  // as the index's thread does
            return 0;
        },
        [this](int) {
            filtering_ = 0;
            TakeFileWork();
            stop_->hide();
            if (!indexing_) fileTimer_->stop();
        });
}

void LogViewWindow::TakeFileWork() {
    if (indexing_ && indexingSize_ > 0) {
        progress_->setValue(
            static_cast<int>(std::min<std::uint64_t>(*indexed_ * 1000 / indexingSize_, 1000)));
    }
    const bool grew = TakeIndexGrowth();
    if (!head_.empty() && fileLines_ && (fileLines_->Lines() >= head_.size() || !indexing_)) {
        FilterFile();  // the index has read past the first lines: the file is shown
        return;
    }
    if (!fileLines_ || !head_.empty()) return;
    const QString indexing = indexing_ ? " (索引を作っています)" : "";
    if (!found_) {
        if (grew) LayOutFileRows();
        state_->setText(QString("%1 / %1 行").arg(fileLines_->Lines()) + indexing);
        return;
    }
    // What was found since the last look, taken whole from the filter's thread (a tenth of
    // a second's matches) into the rows' compact list; those the index has not reached yet
    // show once it has (and, with it whole, once a followed file grows to them).
    std::vector<std::uint64_t> found;
    {
        const std::lock_guard<std::mutex> hold(found_->lock);
        found.swap(found_->lines);
    }
    const int had = rows_->rowCount();
    rows_->AddMatches(found);
    if (grew || rows_->rowCount() != had) LayOutFileRows();
    const QString of = QString("%1 / %2 行").arg(rows_->rowCount()).arg(fileLines_->Lines());
    state_->setText((filtering_ ? of + " (検索中)" : of) + indexing);
}

void LogViewWindow::StopFilter() {
    if (!found_ || !filtering_) return;
    found_->stop = true;
    offLoop_.Drop(filtering_);
    filtering_ = 0;
    TakeFileWork();
    stop_->hide();
    state_->setText(state_->text() + " (中止しました)");
}

void LogViewWindow::OpenFiles(const QStringList& paths) {
    std::vector<std::string> files;
    for (const QString& path : paths) {
        const std::string name = path.toStdString();
        if (IsFolder(name)) {
            const std::vector<std::string> days = DayFilesOf(name);
            files.insert(files.end(), days.begin(), days.end());
        } else {
            files.push_back(name);
        }
    }
    if (files.empty()) {
        source_label_->setText(paths.join(", ") +
                               ": 日ごとのログファイル (YYYYMMDD_*.log) がありません。");
        return;
    }
    if (files.size() == 1) {
        OpenFile(QString::fromStdString(files.front()));
        return;
    }
    for (const std::string& file : files) {
        if (LooksLikeCapture(file)) {
            source_label_->setText(QString::fromStdString(file) +
                                   ": キャプチャは一つずつ開きます。");
            return;
        }
    }
    // In date order: a day file's name begins with its date.
    std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return NameOf(a) < NameOf(b);
    });
    if (Loading()) {
        if (stopIndexing_) *stopIndexing_ = true;
        offLoop_.Drop(indexing_);
        indexing_ = 0;
    }
    const QString label = TimelineLabel(files);
    loadingPath_ = label;
    source_label_->setText(QString("読み込み中: %1").arg(label));
    // The first file's first lines now; the files are indexed one after another on a thread
    // of their own, their lines taken as they are indexed, each file's after the one before.
    std::vector<LogLine> head = HeadLines(files.front());
    const bool shownAtOnce = !head.empty();
    growth_.reset();  // of a file given up
    if (shownAtOnce) {
        DropDayFile();
        capture_ = false;
        filePaths_ = files;
        dayFile_ = std::make_shared<IndexedDayFile>();
        (void)dayFile_->Open(files.front());
        timeline_ = std::make_shared<TimelineLines>();
        timeline_->Add(dayFile_);
        fileLines_ = timeline_;
        folder_.clear();
        ShowFileRows(label);
        head_ = std::move(head);
        dayFault_ = {};
        source_label_->setText(label);
        fileScroll_->setValue(0);
    }
    indexingSize_ = 0;
    for (const std::string& file : files) {
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0)
            indexingSize_ += static_cast<std::uint64_t>(info.st_size);
    }
    stopIndexing_ = std::make_shared<std::atomic<bool>>(false);
    indexed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    progress_->setValue(0);
    progress_->show();
    fileTimer_->start(100);
    if (shownAtOnce) growth_ = std::make_shared<IndexGrowth>();
    indexing_ = offLoop_.Offload<std::vector<std::unique_ptr<IndexedDayFile>>>(
        [files, stop = stopIndexing_, read = indexed_, growth = growth_] {
            std::vector<std::unique_ptr<IndexedDayFile>> indexed;
            std::uint64_t before = 0;
            for (const std::string& file : files) {
                if (stop->load()) break;
                indexed.push_back(std::make_unique<IndexedDayFile>());
                if (growth) {
                    const std::lock_guard<std::mutex> hold(growth->lock);
                    growth->files.emplace_back();
                }
                if (indexed.back()->Open(file).Ok()) {
                    indexed.back()->Index(stop.get(), [&](std::uint64_t bytes) {
                        *read = before + bytes;
                        if (growth) growth->Give(*indexed.back());
                    });
                }
                // All of it, before the next file's: the window adds that one after it.
                if (growth) growth->Give(*indexed.back());
                before += indexed.back()->Size();
                ::malloc_trim(0);
            }
            return indexed;
        },
        [this, label, files](std::vector<std::unique_ptr<IndexedDayFile>> indexed) {
            if (indexed.size() == files.size()) {
                filePaths_ = files;
                TimelineIndexed(std::move(indexed), label);
            } else {
                indexing_ = 0;
            }
        });
    if (!head_.empty()) FilterFile();
}

void LogViewWindow::TimelineIndexed(std::vector<std::unique_ptr<IndexedDayFile>> files,
                                    const QString& label) {
    indexing_ = 0;
    progress_->hide();
    if (!filtering_) fileTimer_->stop();
    const std::vector<std::string> paths = filePaths_;
    const bool shown = dayView_ && !capture_ && dayFilePath_ == label;
    // Shown while indexed: each file's index takes the place of what was taken of it (it
    // holds where its lines end, for the last one's following).
    const bool taken = shown && growth_ && timeline_;
    growth_.reset();
    auto timeline = taken ? timeline_ : std::make_shared<TimelineLines>();
    QString faultText;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The first file read only in part says where and why; its lines before that are
        // shown, then the next file's.
        const FileReadFault& fault = files[i]->Fault();
        if (faultText.isEmpty() && !fault.Ok() && fault.reason != FileReadFault::Reason::Grew) {
            faultText = QString::fromStdString(FileReadFaultText(paths[i], fault));
            dayFault_ = fault;
        }
        if (i < timeline->Files() && taken) {
            *timeline->File(i) = std::move(*files[i]);
        } else {
            timeline->Add(std::shared_ptr<IndexedDayFile>(std::move(files[i])));
        }
    }
    timeline->Recount();
    if (timeline->Lines() == 0) {
        source_label_->setText(faultText.isEmpty() ? label + ": 行がありません。" : faultText);
        return;
    }
    source_label_->setText(faultText.isEmpty() ? label : faultText);
    if (!shown) {
        DropDayFile();
        capture_ = false;
        ShowFileRows(label);
        fileScroll_->setValue(0);
        head_.clear();
    }
    filePaths_ = paths;
    timeline_ = std::move(timeline);
    fileLines_ = timeline_;
    dayFile_ = timeline_->Last();
    folder_ = NextDayFolder(paths.back());
    if (!taken || !head_.empty()) {
        FilterFile();
    } else {
        TakeFileWork();  // a filter started meanwhile goes on
    }
}

bool LogViewWindow::FollowFile() {
    if (!FollowsFile() || indexing_ || filtering_ || !dayFile_ || !head_.empty()) return false;
    const std::uint64_t had = timeline_->Lines();
    // A list scrolled to its end stays at the newest line; elsewhere it stays where it is.
    const bool atEnd = fileScroll_->maximum() > 0 && fileScroll_->value() >= fileScroll_->maximum();
    // What came since the last look, filtered as the list is.
    auto take = [this] {
        if (!fileFiltered_) {
            (void)dayFile_->IndexAppended();
            return;
        }
        const std::uint64_t before = timeline_->Before();
        const std::uint64_t last = rows_->LastMatch();
        std::vector<std::uint64_t> found;
        (void)FilterDayFileLines(
            *dayFile_, fileFilter_, nullptr,
            [&](std::uint64_t number) {
                if (before + number > last) found.push_back(before + number);
            },
            true);
        rows_->AddMatches(found);
    };
    take();
    if (!folder_.empty()) {
        // The next day's file, once the relay has begun it: the last file's lines are
        // taken above, and the log goes on into it.
        const std::string name = NameOf(filePaths_.back());
        for (const std::string& next : DayFilesOf(folder_, name)) {
            if (NameOf(next) <= NameOf(filePaths_.back())) continue;
            auto file = std::make_shared<IndexedDayFile>();
            (void)file->Open(next);
            timeline_->Add(file);
            dayFile_ = std::move(file);
            filePaths_.push_back(next);
            take();
            if (dayFault_.Ok()) source_label_->setText(TimelineLabel(filePaths_));
        }
    }
    if (timeline_->Lines() == had) return false;
    TakeFileWork();
    LayOutFileRows();
    if (atEnd) fileScroll_->setValue(fileScroll_->maximum());
    return true;
}

void LogViewWindow::CaptureIndexed(std::unique_ptr<IndexedCapture> capture, const QString& path) {
    indexing_ = 0;
    progress_->hide();
    if (!filtering_) fileTimer_->stop();
    const FileReadFault fault = capture->Fault();
    if (capture->Lines() == 0 && !fault.Ok()) {
        // Nothing whole to show: what was shown stays.
        source_label_->setText(
            QString::fromStdString(FileReadFaultText(path.toStdString(), fault)));
        return;
    }
    QString counts = QString("キャプチャ: %1 パケット, データ %2, 中継の接続 %3")
                         .arg(capture->Counts().packets)
                         .arg(capture->Counts().dataSegments)
                         .arg(capture->Counts().relayed);
    // Packets libtins could not take apart are left out; the rest is shown.
    if (capture->Counts().unreadable > 0) {
        counts += QString(", 読めずに飛ばしたパケット %1").arg(capture->Counts().unreadable);
    }
    // A capture read only in part shows what is whole, and says where and why it stopped.
    source_label_->setText(
        (fault.Ok() ? path : QString::fromStdString(FileReadFaultText(path.toStdString(), fault))) +
        "  (" + counts + ")");
    dayFault_ = fault;
    const bool shown = dayView_ && capture_ && dayFilePath_ == path;
    if (shown && captureLines_ && fileLines_ == captureLines_) {
        // Shown while indexed: the whole index takes the place of what was taken of it.
        captureLines_->Replace(std::move(capture));
    } else {
        captureLines_ = std::make_shared<CaptureLines>(std::move(capture));
        fileLines_ = captureLines_;
    }
    growth_.reset();
    if (shown) {
        // Shown while indexed: a filter started meanwhile goes on.
        if (!head_.empty()) {
            FilterFile();
        } else {
            TakeFileWork();
        }
        return;
    }
    // A capture whose first lines could not be shown at once: it is shown now.
    DropDayFile();
    dayFile_.reset();
    timeline_.reset();
    folder_.clear();
    capture_ = true;
    filePaths_ = {path.toStdString()};
    head_.clear();
    ShowFileRows(path);
    fileScroll_->setValue(0);
    FilterFile();
}

// The list shows a file's rows (a day file, a capture, a folder's timeline) under `label`,
// not the lines held in memory.
void LogViewWindow::ShowFileRows(const QString& label) {
    dayView_ = true;
    source_ = nullptr;
    live_->setEnabled(true);
    decodedShown_ = false;
    dayFilePath_ = label;
}

// The list shows lines held in memory again, not a day file's rows.
void LogViewWindow::LeaveDayFile() {
    DropDayFile();
    dayFile_.reset();
    fileLines_.reset();
    timeline_.reset();
    folder_.clear();
    filePaths_.clear();
    capture_ = false;
    dayView_ = false;
    head_.clear();
    rows_->Clear();
    currentFileRow_ = -1;
    LayOutFileRows();
}

void LogViewWindow::ShowHistory() {
    LeaveDayFile();
    source_ = &history_;
    live_->setEnabled(false);
    source_label_->setText("履歴");
    Refresh();
}

void LogViewWindow::Refresh() {
    if (ShowsDayFile()) {
        FilterFile();
        return;
    }
    if (pause_->isChecked() && !ShowsFile()) {
        const std::uint64_t waiting = history_.Appended() - shownAppended_;
        state_->setText(QString("一時停止中: 新しい行 %1").arg(waiting));
        return;
    }
    if (!ReadFilter(shownFilter_)) {
        state_->setText(BadFilterText());
        return;
    }
    // Another filter shows the newest lines it takes, as a new list does.
    if (rows_->Source() != source_) decodedShown_ = false;
    rows_->ShowHistory(*source_);
    currentFileRow_ = -1;
    shownAppended_ = source_->Appended() - source_->Lines().size();
    fileScroll_->setValue(fileScroll_->maximum());
    if (!ShowsFile()) ShowTodayFile();
    TakeNewLines();
    ShowSelected();
}

// Today's day file goes on before the history: once its place of the history's oldest line
// is known (found on a thread of its own, which indexes the file), the file's lines before
// it are rows before the history's, and with a filter the file is searched as well.
void LogViewWindow::ShowTodayFile() {
    if (todayFound_) todayFound_->stop = true;
    todayFound_.reset();
    offLoop_.Drop(todayFiltering_);
    todayFiltering_ = 0;
    // With the day file switched off the file found stays: its lines are still there.
    const std::string path = dayPathOf_ ? dayPathOf_() : std::string();
    if (!path.empty() && path != todayPath_) {
        today_.reset();
        todayPath_ = path;
    }
    if (todayPath_.empty()) return;
    if (!today_) {
        FindSeam();
        return;
    }
    const bool filtered = !TakesAll(shownFilter_);
    rows_->SetPrefix(today_, filtered);
    if (!filtered) return;
    todayFound_ = std::make_shared<Found>();
    const LogFilter filter = shownFilter_;
    todayFiltering_ = offLoop_.Offload<int>(
        [path, filter, found = todayFound_] {
            IndexedDayFile file;
            if (!file.Open(path).Ok() && file.Fault().reason != FileReadFault::Reason::Grew) {
                return 0;
            }
            FilterDayFileLines(file, filter, &found->stop, [&](std::uint64_t number) {
                const std::lock_guard<std::mutex> hold(found->lock);
                found->lines.push_back(number);
            });
            ::malloc_trim(0);
            return 0;
        },
        [this](int) { todayFiltering_ = 0; });
}

bool LogViewWindow::SeamDue() const {
    // A file that does not hold the history's oldest line is looked through again only
    // now and then: each look reads the whole file.
    return seaming_ == 0 &&
           std::chrono::steady_clock::now() - seamTried_ >= std::chrono::seconds(10);
}

void LogViewWindow::FindSeam() {
    if (seaming_ != 0 || history_.Count() == 0) return;
    seamTried_ = std::chrono::steady_clock::now();
    // The history's first lines that went to the day file, as the file has them: the
    // first is sought, the others tell it from a line alike.
    struct Probe {
        std::int64_t stamp;
        std::string head;
        std::string text;
    };
    std::vector<Probe> probes;
    const std::deque<LogLine>& lines = history_.Lines();
    std::uint64_t filedBefore = 0;
    for (std::size_t i = 0; i < lines.size() && probes.size() < 4; ++i) {
        const bool filed = (i + 1 < lines.size() ? history_.FiledBefore(i + 1) : history_.Filed()) >
                           history_.FiledBefore(i);
        if (!filed) {
            if (!probes.empty()) break;  // the probes are lines that follow in the file
            continue;
        }
        if (probes.empty()) filedBefore = history_.FiledBefore(i);
        probes.push_back({lines[i].Stamp().epochNanoseconds, std::string(lines[i].Head()),
                          std::string(lines[i].Head()) + std::string(lines[i].DataText())});
    }
    if (probes.empty() || probes[0].stamp < 0) return;
    struct Seam {
        std::unique_ptr<IndexedDayFile> file;
        std::uint64_t line = 0;  // of the first probe; 0: not found
    };
    stopSeam_ = std::make_shared<std::atomic<bool>>(false);
    seaming_ = offLoop_.Offload<std::shared_ptr<Seam>>(
        [path = todayPath_, probes, stop = stopSeam_] {
            auto seam = std::make_shared<Seam>();
            seam->file = std::make_unique<IndexedDayFile>();
            IndexedDayFile& file = *seam->file;
            (void)file.Open(path);
            constexpr std::int64_t kSecond = 1000000000;
            DayFileFilter filter;
            filter.lines.text = probes[0].head;
            filter.from = probes[0].stamp - probes[0].stamp % kSecond;
            filter.to = filter.from + kSecond;
            auto same = [](std::string_view record, const Probe& probe) {
                LineStamp stamp;
                const std::size_t length = ReadLineStamp(record, stamp);
                // The file's stamp is the line's, to the digits it shows.
                return length != 0 && record.substr(length) == probe.text &&
                       stamp.epochNanoseconds <= probe.stamp &&
                       probe.stamp - stamp.epochNanoseconds < kSecond;
            };
            std::vector<std::uint64_t> candidates;
            file.Filter(
                filter,
                [&](std::uint64_t number, std::string_view record, const LogLine&) {
                    if (same(record, probes[0])) candidates.push_back(number);
                    return true;
                },
                stop.get());
            ::malloc_trim(0);
            // The last place whose following lines are the history's following lines.
            for (auto at = candidates.rbegin(); at != candidates.rend() && seam->line == 0; ++at) {
                bool all = true;
                for (std::size_t j = 1; j < probes.size() && all; ++j) {
                    std::string record;
                    all = !file.Record(*at + j, record) || same(record, probes[j]);
                }
                if (all) seam->line = *at;
            }
            return seam;
        },
        [this, filedBefore](std::shared_ptr<Seam> seam) {
            seaming_ = 0;
            if (seam->line == 0 || !rows_->ShowsHistory() || ShowsFile()) return;
            today_ = std::shared_ptr<IndexedDayFile>(std::move(seam->file));
            seamLine_ = seam->line;
            seamFiledBefore_ = filedBefore;
            ShowTodayFile();
            TakeNewLines(true);
        });
}

std::uint64_t LogViewWindow::TodayFileEnd(bool& short_) const {
    short_ = false;
    if (!today_) return 0;
    // The file's lines before the history's oldest: those before the line found, and
    // those the history has dropped since.
    const std::uint64_t filed = history_.Count() > 0 ? history_.FiledBefore(0) : history_.Filed();
    const std::uint64_t end = seamLine_ - 1 + (filed - seamFiledBefore_);
    short_ = end > today_->Lines();
    return std::min(end, today_->Lines());
}

void LogViewWindow::TakeNewLines(bool changed) {
    if (ShowsDayFile() || !rows_->ShowsHistory() || pause_->isChecked()) return;
    const LogHistory& history = *source_;
    const std::deque<LogLine>& lines = history.Lines();
    const std::uint64_t oldest = history.Appended() - lines.size();
    const int before = rows_->PrefixRows();
    int dropped = rows_->DropGone();
    if (!ShowsFile() && today_) {
        if (todayFound_) {
            std::vector<std::uint64_t> found;
            {
                const std::lock_guard<std::mutex> hold(todayFound_->lock);
                found.swap(todayFound_->lines);
            }
            rows_->AddPrefixMatches(found);
        }
        bool beyond = false;
        rows_->SetPrefixEnd(TodayFileEnd(beyond));
        // The history has dropped lines beyond what the file's index holds: it is
        // indexed again, and its place of the history found again.
        // (the rows it has stay meanwhile).
        if (beyond) FindSeam();
    }
    // Rows that came before the top (the file's) count against those gone from it.
    dropped -= rows_->PrefixRows() - before;
    if (!changed && dropped == 0 && shownAppended_ == history.Appended()) return;
    std::uint64_t n = std::max(oldest, shownAppended_);
    for (; n < history.Appended(); ++n) {
        const LogLine& line = lines[static_cast<std::size_t>(n - oldest)];
        std::string_view decoded;
        if (line.Data() != nullptr) {
            // A decoded field looks at the 解析 line after it: the newest line waits for it.
            if (n + 1 == history.Appended()) {
                if (!shownFilter_.field.key.empty()) break;
            } else {
                decoded = SummaryFor(line, lines[static_cast<std::size_t>(n + 1 - oldest)]);
            }
        }
        if (shownFilter_.Matches(line, decoded.empty() ? DecodedSummary(line.Head()) : decoded)) {
            rows_->AddHistoryLine(n);
        }
    }
    shownAppended_ = n;
    // Rows gone from the top move the rest up: the lines the user reads stay in place
    // (at the end the list follows the newest line anyway).
    if (dropped != 0) {
        if (fileScroll_->value() < fileScroll_->maximum()) {
            const QSignalBlocker quiet(fileScroll_);
            fileScroll_->setMaximum(std::max(fileScroll_->maximum(), rows_->rowCount()));
            fileScroll_->setValue(std::max(0, fileScroll_->value() - dropped));
        }
        currentFileRow_ = currentFileRow_ >= dropped ? currentFileRow_ - dropped : -1;
    }
    LayOutFileRows();
    const int prefix = rows_->PrefixRows();
    state_->setText(prefix > 0 ? QString("%1 行 (履歴 %2, 今日のログファイル %3)")
                                     .arg(rows_->rowCount())
                                     .arg(rows_->rowCount() - prefix)
                                     .arg(prefix)
                               : QString("%1 / %2 行").arg(rows_->rowCount()).arg(history.Count()));
    state_->setToolTip(state_->text());
}

void LogViewWindow::LayOutFileRows() {
    const int total = rows_->rowCount();
    // A row's height as the view lays it out, once it has a row to measure.
    const int measured = view_->rowCount() > 0 ? fileList_->sizeHintForRow(0) : 0;
    const int rowHeight =
        std::max(1, measured > 0 ? measured : QFontMetrics(fileList_->font()).lineSpacing() + 2);
    const int screen = std::max(1, fileList_->viewport()->height() / rowHeight);
    // The live history at its end follows its newest line, as a terminal does; scrolled
    // up, it stays where the user is.
    const bool following = FollowsNewest() && fileScroll_->value() >= fileScroll_->maximum();
    laying_ = true;
    {
        const QSignalBlocker quiet(fileScroll_);
        fileScroll_->setRange(0, std::max(0, total - screen));
        fileScroll_->setPageStep(screen);
        fileScroll_->setSingleStep(1);
        if (following) fileScroll_->setValue(fileScroll_->maximum());
    }
    const int top = fileScroll_->value();
    // One row more than fits, so the last one shows in part rather than not at all.
    view_->Show(top, std::max(0, std::min(screen + 1, total - top)));
    // The 解析 column shows once a row on screen has a decoded message, and stays while
    // the same lines are shown.
    for (int row = top; !decodedShown_ && row < top + view_->rowCount(); ++row) {
        decodedShown_ = !rows_->Summary(row).empty();
    }
    fileList_->setColumnHidden(1, !decodedShown_);
    if (currentFileRow_ >= top && currentFileRow_ < top + view_->rowCount()) {
        fileList_->setCurrentIndex(view_->index(currentFileRow_ - top, 0));
    }
    laying_ = false;
}

bool LogViewWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == fileList_->viewport() && event->type() == QEvent::Resize) {
        LayOutFileRows();
    } else if (watched == fileList_->viewport() && event->type() == QEvent::Wheel) {
        const int notches = static_cast<QWheelEvent*>(event)->angleDelta().y() / 40;
        fileScroll_->setValue(fileScroll_->value() - notches);  // three rows a notch
        return true;
    } else if (watched == fileList_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        const int page = std::max(1, view_->rowCount() - 1);
        const int row = currentFileRow_ < 0 ? view_->Top() : currentFileRow_;
        const int last = rows_->rowCount() - 1;
        int to = -1;
        if (key == Qt::Key_Down) to = std::min(row + 1, last);
        if (key == Qt::Key_Up) to = std::max(row - 1, 0);
        if (key == Qt::Key_PageDown) to = std::min(row + page, last);
        if (key == Qt::Key_PageUp) to = std::max(row - page, 0);
        if (key == Qt::Key_Home) to = 0;
        if (key == Qt::Key_End) to = last;
        if (to >= 0) {
            // Moves one row past the screen's edge scroll by as much, not to the middle.
            if (to >= view_->Top() + page) fileScroll_->setValue(to - page + 1);
            if (to < view_->Top()) fileScroll_->setValue(to);
            SetCurrentRow(to);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

int LogViewWindow::FileRows() const {
    return rows_->rowCount();
}

QString LogViewWindow::FileRowText(int row) const {
    return rows_->Text(row);
}

bool LogViewWindow::ShownLine(int row, LogLine& line) const {
    return rows_->LineAt(row, line);
}

int LogViewWindow::CurrentRow() const {
    return currentFileRow_;
}

void LogViewWindow::SetCurrentRow(int row) {
    if (row < 0 || row >= rows_->rowCount()) return;
    currentFileRow_ = row;
    const int shown = view_->rowCount();
    if (row < view_->Top() || row >= view_->Top() + std::max(1, shown - 1)) {
        fileScroll_->setValue(row - shown / 2);  // the row comes to the middle
    }
    LayOutFileRows();
    ShowSelected();
}

int LogViewWindow::TopRow() const {
    return view_->Top();
}

bool LogViewWindow::AtNewest() const {
    return FollowsNewest() && fileScroll_->value() >= fileScroll_->maximum();
}

int LogViewWindow::ShownCount() const {
    return rows_->rowCount();
}

void LogViewWindow::ShowSelected() {
    LogLine line{std::string()};
    if (!ShownLine(CurrentRow(), line)) {
        bytes_->clear();
        return;
    }
    const auto encoding =
        encoding_->currentIndex() == 1 ? ByteViewEncoding::Utf8 : ByteViewEncoding::Cp932;
    bytes_->setPlainText(ByteViewText(line, encoding, rows_->Summary(CurrentRow())));
}

void LogViewWindow::Step(int by) {
    const int count = ShownCount();
    if (count == 0) return;
    const int row = CurrentRow();
    const int next = row < 0 ? (by > 0 ? 0 : count - 1) : (row + by + count) % count;
    SetCurrentRow(next);
}

SaveQuestion LogViewWindow::CsvQuestion() const {
    return SaveQuestion{"CSV保存", "CSV (*.csv);;すべてのファイル (*)", "logview.csv", "csv",
                        QString()};
}

SaveQuestion LogViewWindow::BytesQuestion() const {
    // The name says whose bytes, and which way: "connection_127.0.0.1_4000_from.bin".
    QString name = "connection";
    LogLine selected{std::string()};
    // Only a data line has bytes to save (a 接続 line's address may be the listener's).
    if (ShownLine(CurrentRow(), selected) && selected.Data() != nullptr) {
        const LineFields fields = ReadLineFields(selected.Head());
        QString peer = QString::fromStdString(ConnectionOf(fields));
        if (!peer.isEmpty()) {
            name += "_" + peer.replace(':', '_') +
                    (fields.kind == LineKind::Received ? "_from" : "_to");
        }
    }
    return SaveQuestion{"接続のバイト保存", "そのまま (*.bin);;od -Ax -tx1 (*.txt);;C の配列 (*.c)",
                        name + ".bin",      "bin",
                        QString(),          {"bin", "txt", "c"}};
}

bool LogViewWindow::SaveConnectionBytes(const QString& path, BytesFormat format) const {
    LogLine selected{std::string()};
    if (!ShownLine(CurrentRow(), selected)) return false;
    const LineFields fields = ReadLineFields(selected.Head());
    if (selected.Data() == nullptr) return false;
    const std::string connection = ConnectionOf(fields);
    const bool received = fields.kind == LineKind::Received;
    std::string bytes;
    QFile file(path);
    auto write = [&file](std::string_view out) {
        return file.write(out.data(), static_cast<qint64>(out.size())) ==
               static_cast<qint64>(out.size());
    };
    if (ShowsDayFile() && fileLines_) {
        // A file is looked through a batch of lines at a time, never held whole; its raw
        // bytes are written as they are found (a dump or an array is written whole).
        const bool raw = format == BytesFormat::Raw;
        if (raw && !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        std::vector<LogLine> batch;
        std::vector<const LogLine*> lines;
        for (std::uint64_t n = 1; n <= fileLines_->Lines();) {
            batch.clear();
            lines.clear();
            std::size_t held = 0;
            for (; n <= fileLines_->Lines() && batch.size() < kBatchLines && held < kBatchBytes;
                 ++n) {
                LogLine line{std::string()};
                if (!fileLines_->Line(n, line)) continue;
                held += BytesOf(line);
                batch.push_back(std::move(line));
            }
            for (const LogLine& line : batch) lines.push_back(&line);
            const std::string found = ConnectionBytes(lines, connection, received);
            if (!raw) {
                bytes += found;
            } else if (!write(found)) {
                return false;
            }
        }
        if (raw) return true;
    } else if (ShowsDayFile()) {
        return false;  // its first lines only, until it is indexed
    } else {
        std::vector<const LogLine*> lines;
        for (const LogLine& line : source_->Lines()) lines.push_back(&line);
        bytes = ConnectionBytes(lines, connection, received);
    }
    const std::string out = format == BytesFormat::Od       ? OdDump(bytes)
                            : format == BytesFormat::CArray ? CArray(bytes, "connection")
                                                            : bytes;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return write(out);
}

bool LogViewWindow::SaveCsv(const QString& path) const {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const int count = ShownCount();
    // Written a batch of rows at a time: a day file's rows are read as they are written.
    std::vector<LogLine> batch;
    std::vector<const LogLine*> lines;
    int row = 0;
    bool first = true;
    do {
        lines.clear();
        std::size_t held = 0;
        for (const LogLine& line : batch) held += BytesOf(line);
        for (; row < count && batch.size() < kBatchLines && held < kBatchBytes; ++row) {
            LogLine line{std::string()};
            if (!ShownLine(row, line)) continue;
            held += BytesOf(line);
            batch.push_back(std::move(line));
        }
        // A Received line last in a batch goes with the next one, which holds its 解析 line
        // (its summary).
        std::size_t write = batch.size();
        if (row < count && write > 1 && batch.back().Data() != nullptr &&
            ReadLineFields(batch.back().Head()).kind == LineKind::Received) {
            --write;
        }
        for (std::size_t i = 0; i < write; ++i) lines.push_back(&batch[i]);
        std::string csv = ExportCsv(lines);
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(write));
        if (!first) csv.erase(0, csv.find('\n') + 1);  // the header once
        first = false;
        if (file.write(csv.data(), static_cast<qint64>(csv.size())) !=
            static_cast<qint64>(csv.size())) {
            return false;
        }
    } while (row < count);
    return true;
}

}  // namespace kavrel
