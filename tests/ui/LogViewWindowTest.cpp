// ログ表示: the bar filters the history's lines, a pause keeps the list while lines go on
// being kept, the byte view shows the selected block, and CSV保存 writes the shown lines.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTreeView>
#include <functional>

#include "OffLoopForTest.h"
#include "TempFolder.h"
#include "log/LogCatalogue.h"
#include "log/LogStore.h"
#include "log/SystemClock.h"
#include "ui/LogViewWindow.h"

namespace kavrel {
namespace {

// Appends one data line to the history: a formatted head plus a shared, immutable block of the raw
// bytes. The address is fixed, so channel and port alone tell one connection from another.
void AddData(LogHistory& history, LogEntry entry, int channel, const char* port,
             std::string_view bytes) {
    std::string head;
    FormatLogLine(head, entry, channel, "127.0.0.1", port);
    auto block = std::make_shared<const DataBlock>(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false);
    history.Append(LogLine(std::move(head), std::move(block)));
}

TEST(LogViewWindowTest, FiltersPausesShowsBytesAndSaves) {
    LogHistory history;
    AddData(history, LogEntry::Received, 1, "50000", "GET /index.html HTTP/1.1\r\n");
    AddData(history, LogEntry::Sent, 2, "4001", "GET /index.html HTTP/1.1\r\n");
    AddData(history, LogEntry::Received, 2, "4001", "\xe3\x81\x82 UTF-8");
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    EXPECT_EQ(window.FileRows(), 3);

    window.TextEdit()->setText("index");
    EXPECT_EQ(window.FileRows(), 2);
    window.KindBox(1)->setChecked(false);  // 送 off
    ASSERT_EQ(window.FileRows(), 1);
    EXPECT_TRUE(window.FileRowText(0).startsWith("->受 1=127.0.0.1"))
        << window.FileRowText(0).toStdString();

    window.TextEdit()->setText("e3 81");
    window.HexBox()->setChecked(true);
    ASSERT_EQ(window.FileRows(), 1);
    window.SetCurrentRow(0);
    const QString cp932 = window.ByteView()->toPlainText();
    EXPECT_TRUE(cp932.contains("000000  e3 81 82 20 55 54 46 2d  38")) << cp932.toStdString();
    EXPECT_TRUE(cp932.contains("CH2  127.0.0.1:4001  9 バイト")) << cp932.toStdString();
    window.EncodingBox()->setCurrentIndex(1);
    EXPECT_TRUE(window.ByteView()->toPlainText().contains("あ UTF-8"))
        << window.ByteView()->toPlainText().toStdString();
    window.TextEdit()->setText("e3 8");  // not whole bytes: the list stays
    EXPECT_EQ(window.FileRows(), 1);

    window.TextEdit()->clear();
    window.HexBox()->setChecked(false);
    window.KindBox(1)->setChecked(true);
    window.PauseBox()->setChecked(true);
    AddData(history, LogEntry::Received, 1, "50000", "later");
    window.Refresh();
    EXPECT_EQ(window.FileRows(), 3);
    EXPECT_TRUE(window.State()->text().contains("1")) << window.State()->text().toStdString();
    window.PauseBox()->setChecked(false);
    EXPECT_EQ(window.FileRows(), 4);

    QTemporaryDir dir;
    const QString path = dir.filePath("shown.csv");
    ASSERT_TRUE(window.SaveCsv(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().count("\r\n"), 5);  // the header and four lines

    // The first line's connection: what 127.0.0.1:50000 sent, in its two blocks.
    window.SetCurrentRow(0);
    const QString raw = dir.filePath("peer.bin");
    ASSERT_TRUE(window.SaveConnectionBytes(raw, LogViewWindow::BytesFormat::Raw));
    QFile bytes(raw);
    ASSERT_TRUE(bytes.open(QIODevice::ReadOnly));
    EXPECT_EQ(bytes.readAll().toStdString(), "GET /index.html HTTP/1.1\r\nlater");
    const QString od = dir.filePath("peer.txt");
    ASSERT_TRUE(window.SaveConnectionBytes(od, LogViewWindow::BytesFormat::Od));
    QFile dump(od);
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    EXPECT_TRUE(dump.readAll().startsWith("000000 47 45 54 20"));
}

// The live history opens at its newest line and follows the lines as they come, unless the
// user scrolled up: then the lines read stay in place (even as the history drops its
// oldest), and scrolling back to the end follows again.
TEST(LogViewWindowTest, FollowsTheNewestLineUnlessScrolledUp) {
    LogHistory history;
    history.SetLimits(1000);
    auto add = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            AddData(history, LogEntry::Received, 1, "50000", "line " + std::to_string(i) + ";");
        }
    };
    add(0, 1000);
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    window.resize(900, 600);
    window.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(window.FileRows(), 1000);
    const int screen = window.FileList()->model()->rowCount();
    ASSERT_GT(screen, 5);
    EXPECT_TRUE(window.AtNewest());
    EXPECT_GE(window.TopRow() + screen, 1000);  // the last row is on screen
    EXPECT_TRUE(window.FileList()->isColumnHidden(1));  // nothing decoded: no 解析 column
    // Lets the window's look at the history come (twice a second).
    auto taken = [&](const char* text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!window.FileRowText(window.FileRows() - 1).contains(text) &&
               std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return window.FileRowText(window.FileRows() - 1).contains(text);
    };

    add(1000, 1100);  // the history drops lines 0..99
    ASSERT_TRUE(taken("line 1099;"));
    EXPECT_EQ(window.FileRows(), 1000);
    EXPECT_TRUE(window.AtNewest());
    EXPECT_GE(window.TopRow() + screen, 1000);

    window.SetCurrentRow(400);  // scrolled up: row 400 comes to the middle
    EXPECT_FALSE(window.AtNewest());
    const int top = window.TopRow();
    const QString read = window.FileRowText(top);
    add(1100, 1150);
    ASSERT_TRUE(taken("line 1149;"));
    EXPECT_FALSE(window.AtNewest());
    EXPECT_EQ(window.TopRow(), top - 50);
    EXPECT_EQ(window.FileRowText(window.TopRow()), read);
    EXPECT_EQ(window.CurrentRow(), 350);

    window.SetCurrentRow(window.FileRows() - 1);  // back to the end: it follows again
    EXPECT_TRUE(window.AtNewest());
    add(1150, 1160);
    ASSERT_TRUE(taken("line 1159;"));
    EXPECT_TRUE(window.AtNewest());
    EXPECT_GE(window.TopRow() + screen, 1000);
}

// A Modbus request's 解析 line shows in the 解析 column of its Received line's row; the
// field filter keeps the messages that hold a field, the 解析 kind box the 解析 lines; the
// byte view marks the message's parts.
TEST(LogViewWindowTest, TheDecodedColumnTheFieldFilterAndModbusParts) {
    LogHistory history;
    const std::string request("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x64\x00\x02", 12);
    AddData(history, LogEntry::Received, 1, "50000", request);
    auto decoded = [&](int channel, const char* port, const char* summary) {
        std::string head;
        FormatLogLine(head, LogEntry::Decoded, channel, "127.0.0.1", port, summary);
        history.Append(LogLine(std::move(head)));
    };
    decoded(1, "50000", "tid=1 unit=1 fc=3 addr=100 qty=2");
    AddData(history, LogEntry::Received, 2, "5020",
            std::string("\x00\x01\x00\x00\x00\x03\x01\x83\x02", 9));
    decoded(2, "5020", "tid=1 unit=1 fc=3 exc=2");
    AddData(history, LogEntry::Received, 1, "50001", "plain");
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    ASSERT_EQ(window.FileRows(), 5);
    QAbstractItemModel* model = window.FileList()->model();
    auto summary = [&](int row) {
        window.SetCurrentRow(row);  // on screen
        const int top = window.TopRow();
        return model->index(row - top, 1).data().toString().toStdString();
    };
    EXPECT_EQ(summary(0), "tid=1 unit=1 fc=3 addr=100 qty=2");
    EXPECT_FALSE(window.FileList()->isColumnHidden(1));
    EXPECT_EQ(summary(1), "");  // the 解析 line itself
    EXPECT_EQ(summary(4), "");

    window.SetCurrentRow(0);
    const QString bytes = window.ByteView()->toPlainText();
    EXPECT_TRUE(bytes.contains("解析: tid=1 unit=1 fc=3 addr=100 qty=2")) << bytes.toStdString();
    EXPECT_TRUE(
        bytes.contains("Modbus/TCP: [MBAP 00 01 00 00 00 06] [ユニット 01] [機能 03] "
                       "[データ 00 64 00 02]"))
        << bytes.toStdString();

    struct Case {
        const char* field;
        bool decodedKind;
        int rows;
    } cases[] = {
        {"fc=3", true, 4},   {"fc=3", false, 2},    {"exc", true, 2},
        {"exc=2", false, 1}, {"addr=100", true, 2}, {"values", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + (c.decodedKind ? " with 解析" : ""));
        window.KindBox(5)->setChecked(c.decodedKind);
        window.FieldEdit()->setText(c.field);
        EXPECT_EQ(window.FileRows(), c.rows);
    }
    window.KindBox(5)->setChecked(true);
    window.FieldEdit()->setText("=3");  // not a field: the list stays, and says why
    EXPECT_TRUE(window.State()->text().contains("項目=値")) << window.State()->text().toStdString();
    window.FieldEdit()->clear();
    EXPECT_EQ(window.FileRows(), 5);
    window.KindBox(5)->setChecked(false);
    EXPECT_EQ(window.FileRows(), 3);
}

// The main list's side of a store, for a store under test.
class NoList : public LogView {
  public:
    void AddItem(std::string_view) override { ++count_; }
    int Count() const override { return count_; }
    void DeleteItem(int) override { --count_; }
    void Select(int) override {}
    void Clear() override { count_ = 0; }

  private:
    int count_ = 0;
};

// With the day file on, the history's list goes on into today's day file before its oldest
// line: every line once, in order, no gap and no line twice at the seam, also after the
// history has dropped more lines, and a filter searches both. Lines alike in one second
// ("tick") do not mislead the seam.
TEST(LogViewWindowTest, TheHistoryGoesOnIntoTodaysDayFileWithoutASeam) {
    test::TempFolder folder;
    NoList list;
    SystemClock clock;
    std::int32_t autoSave = 1;
    LogStore store(list, folder.Path(), autoSave, clock);
    store.SetHistoryLines(1000);
    auto text = [](int i) {
        return i % 10 == 0 ? std::string("tick") : "line " + std::to_string(i) + ";";
    };
    auto add = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            std::string head;
            FormatLogLine(head, LogEntry::Received, 1, "127.0.0.1", "50000");
            const std::string bytes = text(i);
            store.AddDataLine(
                std::move(head),
                std::make_shared<const DataBlock>(
                    reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false),
                LineFacts{});
        }
    };
    add(0, 1500);  // the history keeps 500..1499, its oldest a "tick"
    ASSERT_EQ(store.History().Count(), 1000);
    OffLoopForTest loop;
    LogViewWindow window(store.History(), loop.offLoop);
    window.SetDayFile([&] { return store.DayFilePath(); });
    window.resize(900, 600);
    window.show();  // the window's look at the history finds the day file
    auto within = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            loop.Pump();
        }
        return done();
    };
    auto inOrder = [&](const std::vector<int>& expected) {
        if (window.FileRows() != static_cast<int>(expected.size())) {
            return testing::AssertionFailure() << window.FileRows() << " rows";
        }
        for (std::size_t row = 0; row < expected.size(); ++row) {
            const QString shown = window.FileRowText(static_cast<int>(row));
            if (!shown.endsWith(QString::fromStdString(")" + text(expected[row])))) {
                return testing::AssertionFailure() << "row " << row << ": " << shown.toStdString();
            }
        }
        return testing::AssertionSuccess();
    };
    auto every = [](int from, int to, int step = 1, int rest = 0) {
        std::vector<int> lines;
        for (int i = from; i < to; ++i) {
            if (i % step == rest) lines.push_back(i);
        }
        return lines;
    };
    ASSERT_TRUE(within([&] { return window.FileRows() == 1500; })) << window.FileRows();
    EXPECT_TRUE(window.ShowsTodayFile());
    EXPECT_TRUE(inOrder(every(0, 1500)));
    EXPECT_TRUE(window.AtNewest());

    add(1500, 1800);  // 300 more dropped from the history: now in the file's rows
    ASSERT_TRUE(within([&] { return window.FileRows() == 1800; })) << window.FileRows();
    EXPECT_TRUE(inOrder(every(0, 1800)));

    window.TextEdit()->setText("7;");
    ASSERT_TRUE(within([&] { return window.FileRows() == 180; })) << window.FileRows();
    EXPECT_TRUE(inOrder(every(0, 1800, 10, 7)));
}

}  // namespace
}  // namespace kavrel
