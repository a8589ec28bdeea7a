// ファイルを開く in ログ表示: a past day file is shown, filtered and byte-viewed as the
// history is, while the history goes on; a file that cannot be read whole is refused with
// a line saying where and why, and the list stays as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeView>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>

#include "CaptureBytes.h"
#include "OffLoopForTest.h"
#include "TempFolder.h"
#include "log/LogCatalogue.h"
#include "ui/LogViewWindow.h"

namespace kavrel {
namespace {

// Lets the window take the file from its reading thread; false when it took too long.
bool LoadWithin(LogViewWindow& window, OffLoopForTest& loop, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (window.Loading() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        loop.Pump();
    }
    return !window.Loading();
}

// Lets the window follow its file until it shows `rows` rows; false when it took too long.
bool RowsWithin(LogViewWindow& window, OffLoopForTest& loop, int rows,
                std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (window.FileRows() != rows && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        loop.Pump();
    }
    return window.FileRows() == rows;
}

// A day file's line of `day` (YYYY/MM/DD) with `text` as what the peer sent.
std::string DayLine(const std::string& day, const std::string& text) {
    return day + " 09:00:00.250 ->\x8e\xf3 1=192.0.2.7      (50123)" + text + "<CR>\r\n";
}

TEST(LogViewOpenFileTest, APastDayFileIsShownAndABrokenOneRefusedWithWhereAndWhy) {
    LogHistory history;
    std::string head;
    FormatLogLine(head, LogEntry::Received, 1, "127.0.0.1", "50000");
    const std::string live = "live";
    history.Append(LogLine(std::move(head), std::make_shared<const DataBlock>(
                                                reinterpret_cast<const unsigned char*>(live.data()),
                                                live.size(), false)));
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    ASSERT_EQ(window.FileRows(), 1);

    test::TempFolder folder;
    const std::string day = folder.File("20240131_Duvane.log");
    {
        std::ofstream file(day, std::ios::binary);
        file << "2024/01/31 09:00:00.250 ->\x8e\xf3 1=192.0.2.7      (50123)PING<CR>\r\n"
                "2024/01/31 09:00:00.300 \x91\x97-> 2=127.0.0.1      (4001 )PING<CR>\r\n"
                "2024/01/31 09:00:01.000 ->\x8e\xf3 2=127.0.0.1      (4001 )PONG<CR>\r\n";
    }
    window.OpenFile(QString::fromStdString(day));
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(10)));
    EXPECT_TRUE(window.ShowsFile());
    ASSERT_EQ(window.FileRows(), 3);
    window.TextEdit()->setText("PONG");
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(10)));  // the filter's thread
    ASSERT_EQ(window.FileRows(), 1);
    window.FileList()->setCurrentIndex(window.FileList()->model()->index(0, 0));
    const QString bytes = window.ByteView()->toPlainText();
    EXPECT_TRUE(bytes.startsWith("09:00:01.000  CH2  127.0.0.1:4001")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("000000  50 4f 4e 47 0d")) << bytes.toStdString();

    // A file cut inside its last line: refused, and the opened file stays shown.
    const std::string cut = folder.File("cut.log");
    {
        std::ofstream file(cut, std::ios::binary);
        file << "2024/01/31 09:00:00 ->\x8e\xf3 1=192.0.2.7      (50123)PI";
    }
    window.OpenFile(QString::fromStdString(cut));
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(10)));
    EXPECT_TRUE(window.Source()->text().startsWith(QString::fromStdString(cut + ":1: ")))
        << window.Source()->text().toStdString();
    EXPECT_EQ(window.FileRows(), 1);

    window.TextEdit()->clear();
    window.ShowHistory();
    EXPECT_FALSE(window.ShowsFile());
    ASSERT_EQ(window.FileRows(), 1);
    EXPECT_TRUE(window.FileRowText(0).endsWith("live"));
}

// A day file of some size: its first rows show before its index is built, all of it
// shows once indexed, a filter over it finds every match, and a file whole only in part
// shows what is whole with where and why it stopped.
TEST(LogViewOpenFileTest, ALargeDayFileShowsAtOnceAndIsFilteredWhole) {
    LogHistory history;
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    test::TempFolder folder;
    const std::string day = folder.File("20240131_large.log");
    constexpr int kLines = 300000;  // about 20 MB
    {
        std::ofstream file(day, std::ios::binary);
        for (int i = 1; i <= kLines; ++i) {
            file << "2024/01/31 09:00:00.250 ->\x8e\xf3 1=192.0.2.7      (50123)"
                 << (i % 1000 == 0 ? "NEEDLE" : "PING") << " line " << i
                 << " padding padding<CR>\r\n";
        }
    }
    window.OpenFile(QString::fromStdString(day));
    // Nothing has come back from the index's thread yet: the first screen is there.
    EXPECT_TRUE(window.Indexing());
    EXPECT_TRUE(window.ShowsFile());
    EXPECT_GT(window.FileRows(), 20);
    EXPECT_TRUE(window.FileRowText(0).contains("line 1 ")) << window.FileRowText(0).toStdString();
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(60)));
    ASSERT_EQ(window.FileRows(), kLines);
    // The list view is given a screenful, never a row for each of the file's lines.
    EXPECT_LE(window.FileList()->model()->rowCount(), 1000);
    EXPECT_TRUE(window.FileRowText(kLines - 1).contains("line 300000 "));

    window.TextEdit()->setText("NEEDLE");
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(60)));
    ASSERT_EQ(window.FileRows(), kLines / 1000);
    EXPECT_TRUE(window.FileRowText(0).contains("NEEDLE line 1000 "));
    EXPECT_TRUE(window.FileRowText(kLines / 1000 - 1).contains("NEEDLE line 300000 "));
    const std::string csv = folder.File("needle.csv");
    ASSERT_TRUE(window.SaveCsv(QString::fromStdString(csv)));
    std::ifstream written(csv, std::ios::binary);
    int rows = 0;
    for (std::string line; std::getline(written, line);) ++rows;
    EXPECT_EQ(rows, 1 + kLines / 1000);  // the header, then the matches

    // A filter that takes nearly every line: each row is still the right line.
    window.TextEdit()->setText("PING");
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(60)));
    ASSERT_EQ(window.FileRows(), kLines - kLines / 1000);
    EXPECT_TRUE(window.FileRowText(998).contains("PING line 999 "));
    EXPECT_TRUE(window.FileRowText(999).contains("PING line 1001 "));
    EXPECT_TRUE(window.FileRowText(kLines - kLines / 1000 - 1).contains("PING line 299999 "));

    // 中止: the search ends at once, what it found stays.
    window.TextEdit()->setText("line 29");
    ASSERT_TRUE(window.Filtering());
    EXPECT_TRUE(window.StopButton()->isVisibleTo(&window));
    window.StopFilter();
    EXPECT_FALSE(window.Filtering());
    EXPECT_FALSE(window.Loading());
    EXPECT_FALSE(window.StopButton()->isVisibleTo(&window));
    EXPECT_TRUE(window.State()->text().contains("中止")) << window.State()->text().toStdString();

    const std::string part = folder.File("part.log");
    {
        std::ofstream file(part, std::ios::binary);
        file << "2024/01/31 09:00:00 ->\x8e\xf3 1=192.0.2.7      (50123)ONE<CR>\r\n"
                "2024/01/31 09:00:01 ->\x8e\xf3 1=192.0.2.7      (50123)TWO<CR>\r\n"
                "not a line of the log\r\n";
    }
    window.TextEdit()->clear();
    window.OpenFile(QString::fromStdString(part));
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(10)));
    EXPECT_EQ(window.FileRows(), 2);
    EXPECT_TRUE(window.Source()->text().startsWith(QString::fromStdString(part + ":3: ")))
        << window.Source()->text().toStdString();
}

// A day file's decoded messages: the field filter keeps a Received line by the 解析 line
// after it (and that line), over the whole file; the 解析 column shows the summary.
// A capture is read through its index as a day file is: its first lines at once, every
// line by number once indexed, a filter over all of it, CSV in batches; a capture cut
// inside a packet shows its whole part and says where it stopped.
TEST(LogViewOpenFileTest, ACaptureIsReadThroughItsIndex) {
    LogHistory history;
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    test::TempFolder folder;
    constexpr int kPackets = 5000;  // more than the first screen, more than a CSV batch
    std::vector<test::CapturedPacket> packets;
    for (int i = 0; i < kPackets; ++i) {
        test::CapturedPacket packet{1, 2, 50000, 6379, "GET key" + std::to_string(i) + "\r\n"};
        packet.nanosecond = static_cast<std::uint32_t>(i) * 1000;
        packets.push_back(packet);
    }
    const std::string pcap = folder.File("large.pcap");
    std::ofstream(pcap, std::ios::binary) << test::PcapFile(packets);

    window.OpenFile(QString::fromStdString(pcap));
    EXPECT_TRUE(window.Indexing());
    EXPECT_TRUE(window.ShowsFile());
    EXPECT_GT(window.FileRows(), 20);
    EXPECT_LT(window.FileRows(), kPackets);
    EXPECT_TRUE(window.FileRowText(0).contains("GET key0<")) << window.FileRowText(0).toStdString();
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(60)));
    ASSERT_EQ(window.FileRows(), kPackets);
    EXPECT_LE(window.FileList()->model()->rowCount(), 1000);
    EXPECT_TRUE(window.FileRowText(2500).contains("GET key2500<"));
    EXPECT_TRUE(window.FileRowText(kPackets - 1).contains("GET key4999<"));
    EXPECT_TRUE(window.Source()->text().contains("キャプチャ: 5000 パケット"))
        << window.Source()->text().toStdString();
    const std::string all = folder.File("all.csv");
    ASSERT_TRUE(window.SaveCsv(QString::fromStdString(all)));
    int rows = 0;
    std::ifstream written(all, std::ios::binary);
    for (std::string line; std::getline(written, line);) ++rows;
    EXPECT_EQ(rows, 1 + kPackets);

    window.TextEdit()->setText("key4");  // key4, key40..49, key400..499, key4000..4999
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(60)));
    ASSERT_EQ(window.FileRows(), 1111);
    EXPECT_TRUE(window.FileRowText(0).contains("GET key4<"));
    EXPECT_TRUE(window.FileRowText(1110).contains("GET key4999<"));

    const std::vector<test::CapturedPacket> first(packets.begin(), packets.begin() + 1000);
    const std::string cut = folder.File("cut.pcap");
    std::ofstream(cut, std::ios::binary)
        << test::PcapFile(packets).substr(0, test::PcapFile(first).size() + 30);
    window.TextEdit()->clear();
    window.OpenFile(QString::fromStdString(cut));
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(60)));
    EXPECT_EQ(window.FileRows(), 1000);
    EXPECT_TRUE(window.Source()->text().startsWith(QString::fromStdString(cut + ":1001: ")))
        << window.Source()->text().toStdString();
}

// A folder's day files show as one log in date order, filtered as one; the newest, still
// being written, is followed as it grows, its new lines filtered as they come, and on into
// the next day's file once it is there.
TEST(LogViewOpenFileTest, AFolderIsOneLogFollowedIntoTheNextDay) {
    LogHistory history;
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    test::TempFolder folder;
    auto write = [&](const std::string& name, const std::string& lines,
                     std::ios::openmode mode = std::ios::trunc) {
        std::ofstream(folder.File(name), std::ios::binary | std::ios::out | mode) << lines;
    };
    // Written out of order; a file of another name and one not a day file are no part of it.
    write("20240131_Duvane.log", DayLine("2024/01/31", "C1 TWO") + DayLine("2024/01/31", "C2"));
    write("20240129_Duvane.log", DayLine("2024/01/29", "A1") + DayLine("2024/01/29", "A2 TWO"));
    write("20240130_Duvane.log", DayLine("2024/01/30", "B1 TWO"));
    write("notes.txt", "not a log\n");
    window.OpenFile(QString::fromStdString(folder.Path()));
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(20)));
    ASSERT_TRUE(window.ShowsFile());
    ASSERT_TRUE(window.FollowsNextDay());
    const char* all[] = {"A1<", "A2 TWO<", "B1 TWO<", "C1 TWO<", "C2<"};
    ASSERT_EQ(window.FileRows(), 5) << window.Source()->text().toStdString();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(window.FileRowText(i).contains(all[i]))
            << i << window.FileRowText(i).toStdString();
    }
    window.TextEdit()->setText("TWO");
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(20)));
    ASSERT_EQ(window.FileRows(), 3);
    EXPECT_TRUE(window.FileRowText(0).contains("A2 TWO<"));
    EXPECT_TRUE(window.FileRowText(2).contains("C1 TWO<"));

    // The newest file grows: its new lines are filtered as they come.
    write("20240131_Duvane.log", DayLine("2024/01/31", "C3") + DayLine("2024/01/31", "C4 TWO"),
          std::ios::app);
    ASSERT_TRUE(RowsWithin(window, loop, 4, std::chrono::seconds(20)));
    EXPECT_TRUE(window.FileRowText(3).contains("C4 TWO<"));
    // The next day's file: the log goes on into it (another instance's file does not).
    write("20240201_Other.log", DayLine("2024/02/01", "X TWO"));
    write("20240201_Duvane.log", DayLine("2024/02/01", "D1") + DayLine("2024/02/01", "D2 TWO"));
    ASSERT_TRUE(RowsWithin(window, loop, 5, std::chrono::seconds(20)));
    EXPECT_TRUE(window.FileRowText(4).contains("D2 TWO<"));
    EXPECT_TRUE(window.Source()->text().endsWith("20240201_Duvane.log (4 ファイル)"))
        << window.Source()->text().toStdString();
    write("20240201_Duvane.log", DayLine("2024/02/01", "D3 TWO"), std::ios::app);
    ASSERT_TRUE(RowsWithin(window, loop, 6, std::chrono::seconds(20)));
    EXPECT_TRUE(window.FileRowText(5).contains("D3 TWO<"));

    // All of it again, unfiltered, in order, from the window's own index.
    window.TextEdit()->clear();
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(20)));
    ASSERT_EQ(window.FileRows(), 10);
    EXPECT_TRUE(window.FileRowText(6).contains("C4 TWO<"));
    EXPECT_TRUE(window.FileRowText(7).contains("D1<"));
    EXPECT_TRUE(window.FileRowText(9).contains("D3 TWO<"));
    const std::string csv = folder.File("all.csv");
    ASSERT_TRUE(window.SaveCsv(QString::fromStdString(csv)));
    int rows = 0;
    std::ifstream written(csv, std::ios::binary);
    for (std::string line; std::getline(written, line);) ++rows;
    EXPECT_EQ(rows, 11);

    // One day file opened alone is followed the same way.
    window.OpenFile(QString::fromStdString(folder.File("20240201_Duvane.log")));
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(20)));
    ASSERT_EQ(window.FileRows(), 3);
    write("20240201_Duvane.log", DayLine("2024/02/01", "D4"), std::ios::app);
    ASSERT_TRUE(RowsWithin(window, loop, 4, std::chrono::seconds(20)));
    EXPECT_TRUE(window.FileRowText(3).contains("D4<"));
}

// CSV保存 reads a file's rows a batch at a time (4096 rows): a Received line last in a
// batch keeps the summary of the 解析 line that is first in the next.
TEST(LogViewOpenFileTest, ACsvKeepsASummaryAcrossItsBatches) {
    LogHistory history;
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    test::TempFolder folder;
    const std::string day = folder.File("20240131_Duvane.log");
    {
        std::ofstream file(day, std::ios::binary);
        for (int i = 1; i < 4096; ++i) file << DayLine("2024/01/31", "fill " + std::to_string(i));
        // Rows 4096 and 4097 (the first of the second batch), twice over the boundary.
        for (int i = 0; i < 2; ++i) {
            file << "2024/01/31 09:00:01.000 ->\x8e\xf3 1=127.0.0.1      (50000)<STX>RD<ETX>\r\n"
                    "2024/01/31 09:00:01.000 \x89\xf0\x90\xcd 1=127.0.0.1      (50000)cmd=RD "
                    "len=4\r\n";
            for (int j = 2; j < 4096; ++j) file << DayLine("2024/01/31", "more");
        }
    }
    window.OpenFile(QString::fromStdString(day));
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(20)));
    ASSERT_EQ(window.FileRows(), 4095 + 2 * 4096);
    const std::string csv = folder.File("all.csv");
    ASSERT_TRUE(window.SaveCsv(QString::fromStdString(csv)));
    std::ifstream written(csv, std::ios::binary);
    std::vector<std::string> rows;
    for (std::string line; std::getline(written, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), 1 + 4095 + 2 * 4096u);
    for (const std::size_t at : {std::size_t{4096}, std::size_t{4096 + 4096}}) {
        EXPECT_TRUE(rows[at].find("<STX>RD<ETX>") != std::string::npos) << rows[at];
        EXPECT_TRUE(rows[at].ends_with(",cmd=RD len=4\r")) << rows[at];
    }
}

TEST(LogViewOpenFileTest, ADayFileIsFilteredByADecodedField) {
    LogHistory history;
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    test::TempFolder folder;
    const std::string day = folder.File("20240131_modbus.log");
    {
        std::ofstream file(day, std::ios::binary);
        for (int i = 0; i < 3; ++i) {
            file << "2024/01/31 09:00:0" << i << " ->\x8e\xf3 1=192.0.2.7      (50123)READ" << i
                 << "\r\n"
                 << "2024/01/31 09:00:0" << i
                 << " \x89\xf0\x90\xcd 1=192.0.2.7      (50123)tid=" << i
                 << " unit=1 fc=" << (i == 1 ? 16 : 3) << " addr=100 qty=2\r\n";
        }
        file << "2024/01/31 09:00:09 ->\x8e\xf3 2=127.0.0.1      (5020 )fc=3 as text\r\n";
    }
    window.OpenFile(QString::fromStdString(day));
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(10)));
    ASSERT_EQ(window.FileRows(), 7);
    EXPECT_EQ(window.FileList()->model()->index(0, 1).data().toString(),
              "tid=0 unit=1 fc=3 addr=100 qty=2");
    window.FieldEdit()->setText("fc=3");
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(10)));
    ASSERT_EQ(window.FileRows(), 4);
    EXPECT_TRUE(window.FileRowText(0).endsWith("READ0"));
    EXPECT_TRUE(window.FileRowText(2).endsWith("READ2"));
    EXPECT_TRUE(window.FileRowText(3).contains("tid=2"));
    window.KindBox(5)->setChecked(false);  // 解析 lines off: the requests alone
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(10)));
    EXPECT_EQ(window.FileRows(), 2);
}

// While a day file is still being indexed (the window has not heard the index's end: the
// loop is not pumped), its rows grow as the index does, reaching its last line, and a
// filter started then goes over all of it, its matches shown as found.
TEST(LogViewOpenFileTest, ScrollingAndSearchingReachWhatIsIndexedSoFar) {
    LogHistory history;
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    test::TempFolder folder;
    const std::string day = folder.File("20240131_growing.log");
    constexpr int kLines = 300000;  // about 20 MB: several of the index's chunks
    {
        std::ofstream file(day, std::ios::binary);
        for (int i = 1; i <= kLines; ++i) {
            file << "2024/01/31 09:00:00.250 ->\x8e\xf3 1=192.0.2.7      (50123)"
                 << (i % 1000 == 0 ? "NEEDLE" : "PING") << " line " << i << "<CR>\r\n";
        }
    }
    auto within = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return done();
    };
    window.OpenFile(QString::fromStdString(day));
    const int head = window.FileRows();
    ASSERT_GT(head, 20);
    ASSERT_LT(head, kLines);
    ASSERT_TRUE(within([&] { return window.FileRows() == kLines; })) << window.FileRows();
    EXPECT_TRUE(window.Indexing());
    EXPECT_TRUE(window.FileRowText(kLines - 1).contains("NEEDLE line 300000<CR>"))
        << window.FileRowText(kLines - 1).toStdString();
    window.SetCurrentRow(kLines - 2);
    EXPECT_TRUE(window.ByteView()->toPlainText().contains("PING line 299999"));

    window.TextEdit()->setText("NEEDLE");
    ASSERT_TRUE(window.Indexing());
    ASSERT_TRUE(within([&] { return window.FileRows() == kLines / 1000; })) << window.FileRows();
    EXPECT_TRUE(window.FileRowText(0).contains("NEEDLE line 1000<CR>"));
    EXPECT_TRUE(window.FileRowText(kLines / 1000 - 1).contains("NEEDLE line 300000<CR>"));
    ASSERT_TRUE(LoadWithin(window, loop, std::chrono::seconds(60)));
    EXPECT_EQ(window.FileRows(), kLines / 1000);
    EXPECT_TRUE(window.State()->text().startsWith("300 / 300000 行"))
        << window.State()->text().toStdString();
}

// A capture and a folder's day files scroll as far as they are indexed, before their
// indexes are whole (the loop is never pumped here, so the index's end never comes back): a
// capture's rows go past its first screen, its relay's connection begun after the first
// lines taken still shown as the relay's; a folder's go on into its second file.
TEST(LogViewOpenFileTest, ACaptureAndAFolderScrollAsTheyAreIndexed) {
    LogHistory history;
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    test::TempFolder folder;
    auto within = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return done();
    };
    // About 7 MB: the index's thread hands its lines over several times on the way.
    constexpr int kPackets = 100000;
    constexpr int kHandshakeAt = 30000;
    std::vector<test::CapturedPacket> packets;
    for (int i = 0; i < kPackets; ++i) {
        if (i == kHandshakeAt) {
            // The relay's answer to a peer's connection, as its sequence numbers tell.
            test::CapturedPacket syn{1, 2, 50001, 6379, ""};
            syn.flags = 0x02;
            test::CapturedPacket answer{2, 1, 6379, 50001, ""};
            answer.flags = 0x12;
            answer.seq = syn.seq + 0x9E3779B9u;
            packets.push_back(syn);
            packets.push_back(answer);
        }
        const std::uint16_t port = i < kHandshakeAt ? 50000 : 50001;
        packets.push_back({1, 2, port, 6379, "GET key" + std::to_string(i) + "\r\n"});
    }
    const std::string pcap = folder.File("growing.pcap");
    std::ofstream(pcap, std::ios::binary) << test::PcapFile(packets);

    window.OpenFile(QString::fromStdString(pcap));
    ASSERT_LT(window.FileRows(), 1000);
    ASSERT_TRUE(within([&] { return window.FileRows() > 60000; })) << window.FileRows();
    EXPECT_TRUE(window.Indexing());
    EXPECT_TRUE(window.FileRowText(600).contains("GET key600<"));
    EXPECT_TRUE(window.FileRowText(600).contains("TCP ")) << window.FileRowText(600).toStdString();
    const QString late = window.FileRowText(59999);
    EXPECT_TRUE(late.contains("GET key59999<")) << late.toStdString();
    EXPECT_FALSE(late.contains("TCP ")) << late.toStdString();
    EXPECT_TRUE(late.contains("(50001")) << late.toStdString();
    window.SetCurrentRow(59998);
    EXPECT_TRUE(window.ByteView()->toPlainText().contains("GET key59998"));
    // What the relay's peer sent on it, as far as it is indexed, written as it is read.
    const std::string sent = folder.File("sent.bin");
    ASSERT_TRUE(
        window.SaveConnectionBytes(QString::fromStdString(sent), LogViewWindow::BytesFormat::Raw));
    std::ifstream read(sent, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(read), {}};
    EXPECT_TRUE(bytes.starts_with("GET key30000\r\nGET key30001\r\n")) << bytes.substr(0, 40);
    EXPECT_NE(bytes.find("GET key59999\r\nGET key60000\r\n"), std::string::npos);

    constexpr int kLines = 150000;  // about 10 MB a file: several of the index's chunks
    const std::string days = folder.File("days");
    ASSERT_EQ(::mkdir(days.c_str(), 0700), 0);
    for (const char* day : {"20240131", "20240201"}) {
        std::ofstream file(days + "/" + day + "_Duvane.log", std::ios::binary);
        const std::string stamp =
            std::string(day, 4) + "/" + std::string(day + 4, 2) + "/" + std::string(day + 6, 2);
        const std::string text = std::string(day) + " line ";
        for (int i = 1; i <= kLines; ++i) file << DayLine(stamp, text + std::to_string(i));
    }
    window.OpenFile(QString::fromStdString(days));
    ASSERT_LT(window.FileRows(), 1000);
    ASSERT_TRUE(within([&] { return window.FileRows() == 2 * kLines; })) << window.FileRows();
    EXPECT_TRUE(window.Indexing());
    EXPECT_TRUE(window.FileRowText(kLines - 1).contains("20240131 line 150000<CR>"));
    EXPECT_TRUE(window.FileRowText(kLines + 49999).contains("20240201 line 50000<CR>"))
        << window.FileRowText(kLines + 49999).toStdString();
}

}  // namespace
}  // namespace kavrel
