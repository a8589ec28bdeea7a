// ログ表示: the bar filters the history's lines, a pause keeps the list while lines go on
// being kept, the byte view shows the selected block, and CSV保存 writes the shown lines.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include "OffLoopForTest.h"
#include "log/LogCatalogue.h"
#include "ui/LogViewWindow.h"

namespace kavrel {
namespace {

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
    EXPECT_EQ(window.List()->count(), 3);

    window.TextEdit()->setText("index");
    EXPECT_EQ(window.List()->count(), 2);
    window.KindBox(1)->setChecked(false);  // 送 off
    ASSERT_EQ(window.List()->count(), 1);
    EXPECT_TRUE(window.List()->item(0)->text().startsWith("->受 1=127.0.0.1"))
        << window.List()->item(0)->text().toStdString();

    window.TextEdit()->setText("e3 81");
    window.HexBox()->setChecked(true);
    ASSERT_EQ(window.List()->count(), 1);
    window.List()->setCurrentRow(0);
    const QString cp932 = window.ByteView()->toPlainText();
    EXPECT_TRUE(cp932.contains("000000  e3 81 82 20 55 54 46 2d  38")) << cp932.toStdString();
    EXPECT_TRUE(cp932.contains("CH2  127.0.0.1:4001  9 バイト")) << cp932.toStdString();
    window.EncodingBox()->setCurrentIndex(1);
    EXPECT_TRUE(window.ByteView()->toPlainText().contains("あ UTF-8"))
        << window.ByteView()->toPlainText().toStdString();
    window.TextEdit()->setText("e3 8");  // not whole bytes: the list stays
    EXPECT_EQ(window.List()->count(), 1);

    window.TextEdit()->clear();
    window.HexBox()->setChecked(false);
    window.KindBox(1)->setChecked(true);
    window.PauseBox()->setChecked(true);
    AddData(history, LogEntry::Received, 1, "50000", "later");
    window.Refresh();
    EXPECT_EQ(window.List()->count(), 3);
    EXPECT_TRUE(window.State()->text().contains("1")) << window.State()->text().toStdString();
    window.PauseBox()->setChecked(false);
    EXPECT_EQ(window.List()->count(), 4);

    QTemporaryDir dir;
    const QString path = dir.filePath("shown.csv");
    ASSERT_TRUE(window.SaveCsv(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().count("\r\n"), 5);  // the header and four lines

    // The first line's connection: what 127.0.0.1:50000 sent, in its two blocks.
    window.List()->setCurrentRow(0);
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

}  // namespace
}  // namespace kavrel
