#pragma once
// ログ表示: the log's history searched beside the main window. A bar filters the lines by
// text (or hex bytes), channel, connection and kind; 次へ / 前へ step through the shown
// lines; 一時停止 freezes the list while the history goes on (the count of new lines
// shows); the selected line's block shows in the byte view, as code page 932 or UTF-8
// text; CSV保存 writes the shown lines, 接続のバイト保存 the selected line's connection's
// bytes (raw, an od dump or a C array). ファイルを開く shows a past day file or a capture
// the same way instead of the history (ライブ goes back to it). The history opens at its
// newest line and follows the lines as they come while it is scrolled to its end; scrolled
// up, it stays on the lines the user reads. Every list is a screenful of rows under a
// scroll bar of its own, read by number as they show. An opened file is indexed instead of
// loaded (IndexedDayFile, IndexedCapture) on a thread of its own with a progress bar: its
// first lines show at once, then every line indexed so far (the window's readers of a day
// file, a folder's files or a capture take the index's places as they are made), and the list is
// a model over the index that fetches the lines it shows by number, so no file is held
// whole; the bar's filter runs over the whole file on a thread, its matches shown as they
// are found, and 中止 stops it. A file is shown as far as it is whole; a line says where
// and why it stopped. A folder, or several day files chosen, show as one log in date order
// (TimelineLines); a day file still being written is followed as it grows, its new lines
// filtered as they come, and on into the next day's file of its folder once there is one.
// Window's thread only.

#include <QStringList>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/Cp932Utf8Table.h"
#include "log/IndexedCapture.h"
#include "log/IndexedDayFile.h"
#include "log/LogFilter.h"
#include "log/LogHistory.h"
#include "platform/LoopHandOver.h"
#include "ui/SaveDialog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTreeView;
class QProgressBar;
class QScrollBar;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace kavrel {

class CaptureLines;
class DayFileRows;
class FileLines;
class TimelineLines;
class RowsInView;

class LogViewWindow : public QWidget {
    Q_OBJECT
  public:
    // `history` must outlive the window, and so must `offLoop`, which reads the files.
    LogViewWindow(const LogHistory& history, LoopHandOver& offLoop, QWidget* parent = nullptr);
    // Stops a file still loading; its thread ends on its own.
    ~LogViewWindow() override;

    // Begins reading the day file or capture at `path`; the window shows it when it has
    // been read whole, or says why not.
    void OpenFile(const QString& path);
    // Opens day files as one log in date order: a folder's (all its day files) or those
    // chosen; a single file as OpenFile does.
    void OpenFiles(const QStringList& paths);
    // Whether the opened day file (the last of several) is followed as it grows, and on into
    // the next day's file of its folder.
    bool FollowsFile() const { return timeline_ != nullptr && !capture_; }
    bool FollowsNextDay() const { return FollowsFile() && !folder_.empty(); }
    // Whether a file is still being read (a capture read, a day file indexed or filtered).
    bool Loading() const { return indexing_ != 0 || filtering_ != 0; }
    // Whether an opened day file's index is still being built, or its filter still runs.
    bool Indexing() const { return indexing_ != 0; }
    bool Filtering() const { return filtering_ != 0; }
    // Stops the filter running over a day file; what it found so far stays shown.
    void StopFilter();
    // Shows the history again instead of an opened file.
    void ShowHistory();
    // Where today's day file is (empty: none, automatic saving is off): the history's list
    // goes on into it before its oldest line.
    void SetDayFile(std::function<std::string()> todayPath) { dayPathOf_ = std::move(todayPath); }
    // Whether the history's list goes on into today's day file now.
    bool ShowsTodayFile() const { return today_ != nullptr; }
    // Whether an opened file is shown.
    bool ShowsFile() const { return source_ != &history_; }

    // The filter as the bar sets it; false with a text the hex box cannot read.
    bool ReadFilter(LogFilter& filter) const;
    // Why ReadFilter refused the bar's filter.
    QString BadFilterText() const;
    QLineEdit* FieldEdit() const { return field_; }
    // Shows the history's lines that pass the bar (unless paused).
    void Refresh();
    // Writes the shown lines as CSV to `path`; false when it cannot.
    bool SaveCsv(const QString& path) const;
    enum class BytesFormat { Raw, Od, CArray };
    // Writes the bytes of the selected line's connection in the history, the way the line
    // went (what its peer sent, or what it was sent), to `path`; false with no data line
    // selected or a file that cannot be written.
    bool SaveConnectionBytes(const QString& path, BytesFormat format) const;
    // What CSV保存 and 接続のバイト保存 ask (the latter's filters in BytesFormat's order).
    SaveQuestion CsvQuestion() const;
    SaveQuestion BytesQuestion() const;

    QLineEdit* TextEdit() const { return text_; }
    QCheckBox* HexBox() const { return hex_; }
    QCheckBox* PauseBox() const { return pause_; }
    QPlainTextEdit* ByteView() const { return bytes_; }
    QComboBox* EncodingBox() const { return encoding_; }
    QCheckBox* KindBox(int i) const { return kinds_[i]; }
    QLabel* State() const { return state_; }
    QLabel* Source() const { return source_label_; }
    // The list (the history's, a capture's or a day file's), its rows as shown, and the
    // row selected (-1: none), as a click selects it.
    QTreeView* FileList() const { return fileList_; }
    int FileRows() const;
    QString FileRowText(int row) const;
    int CurrentRow() const;
    void SetCurrentRow(int row);
    // The first row on screen, and whether the list follows the newest line (the live
    // history scrolled to its end).
    int TopRow() const;
    bool AtNewest() const;
    QProgressBar* Progress() const { return progress_; }
    QPushButton* StopButton() const { return stop_; }

  protected:
    // The day file's list: the wheel and the keys move through all its rows.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Gives the list the screenful of the day file's rows the scroll bar is at.
    void LayOutFileRows();
    void ShowSelected();
    // Adds the history's lines that came since the last look (and drops those it dropped).
    void TakeNewLines(bool changed = false);
    void ShowTodayFile();
    void FindSeam();
    bool SeamDue() const;
    // Today's day file's lines before the history's oldest; `beyond`: more than indexed.
    std::uint64_t TodayFileEnd(bool& beyond) const;
    bool FollowsNewest() const { return !ShowsFile(); }
    void Step(int by);
    // Takes the index of day files opened as one log from its thread.
    void TimelineIndexed(std::vector<std::unique_ptr<IndexedDayFile>> files, const QString& label);
    // Takes what was appended to the followed day file, and the next day's file once there
    // is one; whether any line came.
    bool FollowFile();
    // Takes a capture's index from its thread.
    void CaptureIndexed(std::unique_ptr<IndexedCapture> capture, const QString& path);
    // Takes a day file's index from its thread; `reader` is the window's reader of it.
    void Indexed(std::unique_ptr<IndexedDayFile> file, std::shared_ptr<IndexedDayFile> reader,
                 const QString& path);
    // Takes the lines the index's thread has indexed since the last look; whether any.
    bool TakeIndexGrowth();
    // Starts the filter over the opened day file (or shows all of it).
    void FilterFile();
    // Takes what the day file's filter found so far; shows the index's progress.
    void TakeFileWork();
    bool ShowsDayFile() const { return dayView_; }
    // Ends the indexing and the filter of a day file, if any; their threads end on their own.
    void DropDayFile();
    void ShowFileRows(const QString& label);
    void LeaveDayFile();
    // The line shown at `row` of the list in view.
    bool ShownLine(int row, LogLine& line) const;
    int ShownCount() const;

    const LogHistory& history_;
    const LogHistory* source_;  // the history, or null for an opened file
    Cp932Utf8Table utf8_;
    QLineEdit* text_;
    QCheckBox* hex_;
    QComboBox* channel_;
    QLineEdit* connection_;
    QCheckBox* kinds_[6];
    QLineEdit* field_;
    QCheckBox* pause_;
    QLabel* state_;
    QPlainTextEdit* bytes_;
    QComboBox* encoding_;
    QTimer* timer_;
    QPushButton* live_;
    QLabel* source_label_;
    LoopHandOver& offLoop_;
    QString loadingPath_;  // the file being opened
    // An opened day file: its index, whose lines the model reads through fileLines_.
    std::shared_ptr<IndexedDayFile> dayFile_;
    // The opened file's lines as the list reads them, the files they are read from, and
    // whether they are a capture's.
    std::shared_ptr<FileLines> fileLines_;
    std::shared_ptr<CaptureLines> captureLines_;  // fileLines_, when they are a capture's
    std::vector<std::string> filePaths_;
    bool capture_ = false;
    // Day files' lines (one file's, or several as one log), the last one followed; the
    // folder whose next day's file it goes on into (empty: none); the filter the list
    // shows them by.
    std::shared_ptr<TimelineLines> timeline_;
    std::string folder_;
    LogFilter fileFilter_;
    bool fileFiltered_ = false;
    std::vector<LogLine> head_;  // a file's first lines, while it is indexed
    bool dayView_ = false;       // the list shows a file (its first lines or its index)
    QString dayFilePath_;
    FileReadFault dayFault_;
    std::unique_ptr<DayFileRows> rows_;
    RowsInView* view_;
    QTreeView* fileList_;
    QScrollBar* fileScroll_;
    int currentFileRow_ = -1;    // of rows_
    bool laying_ = false;        // the rows in view are being changed
    bool decodedShown_ = false;  // the 解析 column is shown
    QProgressBar* progress_;
    QPushButton* stop_;
    QTimer* fileTimer_;
    // Index being built: its offload (0: none), its stop, the bytes it has read.
    std::uint64_t indexing_ = 0;
    std::shared_ptr<std::atomic<bool>> stopIndexing_;
    std::shared_ptr<std::atomic<std::uint64_t>> indexed_;
    std::uint64_t indexingSize_ = 0;
    // The filter running over the file: what it found and not yet taken, shared with its
    // thread, which may outlive the window.
    struct Found {
        std::mutex lock;
        std::vector<std::uint64_t> lines;
        std::atomic<bool> stop{false};
    };
    std::uint64_t filtering_ = 0;
    std::shared_ptr<Found> found_;
    // What the index's thread has indexed and the window's readers have not taken yet: of
    // each day file (a folder's one after another), or of a capture.
    struct IndexGrowth {
        struct File {
            std::uint64_t lines = 0;
            std::vector<std::uint64_t> starts;
            std::size_t copied = 0;  // offsets given so far
        };
        // From the index's thread: what `indexed` (the last file's index) holds so far.
        void Give(const IndexedDayFile& indexed);
        std::mutex lock;
        std::vector<File> files;
        IndexedCapture::Growth capture;
    };
    std::shared_ptr<IndexGrowth> growth_;
    // Today's day file before the history: the callback that names it, its path, its
    // index, the line of the history's oldest filed line found in it and the history's
    // count of filed lines before that one, and the jobs that find it and filter it.
    std::function<std::string()> dayPathOf_;
    std::string todayPath_;
    std::shared_ptr<IndexedDayFile> today_;
    std::uint64_t seamLine_ = 0;
    std::uint64_t seamFiledBefore_ = 0;
    std::uint64_t seaming_ = 0;
    std::chrono::steady_clock::time_point seamTried_{};
    std::shared_ptr<std::atomic<bool>> stopSeam_;
    std::uint64_t todayFiltering_ = 0;
    std::shared_ptr<Found> todayFound_;
    // The live history's rows: the filter they were chosen by, and the history's count of
    // appended lines when they were last looked through.
    LogFilter shownFilter_;
    std::uint64_t shownAppended_ = 0;
};

}  // namespace kavrel
