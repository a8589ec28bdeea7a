// The one save dialog: its Japanese texts, the suggested name, and, where the filters are
// formats, the name's suffix following the format chosen; and what ログ表示's two save
// buttons suggest.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "OffLoopForTest.h"
#include "log/LogCatalogue.h"
#include "log/LogStore.h"
#include "ui/LogViewWindow.h"
#include "ui/SaveDialog.h"

namespace kavrel {
namespace {

// Runs `look` on the dialog once it is open, then accepts it (or, if it never opens, the
// wait ends after a few seconds and the test fails).
std::optional<SaveAnswer> AnswerWith(const SaveQuestion& question,
                                     const std::function<void(QFileDialog&)>& look) {
    bool looked = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || looked) return;
        looked = true;
        look(*dialog);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    poll.start();
    QTimer::singleShot(5000, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            dialog->reject();
        }
    });
    const std::optional<SaveAnswer> answer = AskSave(nullptr, question);
    EXPECT_TRUE(looked);
    return answer;
}

QString NameBox(QFileDialog& dialog) {
    auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
    return name == nullptr ? QString() : name->text();
}

TEST(SaveDialogTest, JapaneseTextsSuggestedNameAndTheFormatsSuffix) {
    QTemporaryDir dir;
    const SaveQuestion question{"接続のバイト保存",
                                "そのまま (*.bin);;od -Ax -tx1 (*.txt);;C の配列 (*.c)",
                                "connection_127.0.0.1_50000_from.bin",
                                "bin",
                                dir.path(),
                                {"bin", "txt", "c"}};
    std::optional<SaveAnswer> answer = AnswerWith(question, [](QFileDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "接続のバイト保存");
        EXPECT_EQ(dialog.labelText(QFileDialog::FileName), "ファイル名:");
        EXPECT_EQ(dialog.labelText(QFileDialog::Accept), "保存");
        EXPECT_EQ(dialog.labelText(QFileDialog::Reject), "キャンセル");
        EXPECT_EQ(NameBox(dialog), "connection_127.0.0.1_50000_from.bin");
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->path, dir.filePath("connection_127.0.0.1_50000_from.bin"));
    EXPECT_EQ(answer->filter, 0);

    // The od dump chosen: the name becomes a .txt, and the answer names the format.
    answer = AnswerWith(question, [](QFileDialog& dialog) {
        dialog.selectNameFilter("od -Ax -tx1 (*.txt)");
        emit dialog.filterSelected("od -Ax -tx1 (*.txt)");
        EXPECT_EQ(NameBox(dialog), "connection_127.0.0.1_50000_from.txt");
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->path, dir.filePath("connection_127.0.0.1_50000_from.txt"));
    EXPECT_EQ(answer->filter, 1);

    // A name typed without a suffix gets the format's.
    answer = AnswerWith(question, [](QFileDialog& dialog) {
        dialog.selectNameFilter("C の配列 (*.c)");
        emit dialog.filterSelected("C の配列 (*.c)");
        auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText("peer");
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->path.toStdString(), dir.filePath("peer.c").toStdString());
    EXPECT_EQ(answer->filter, 2);
}

TEST(SaveDialogTest, LogViewSuggestsTheConnectionAndTheWayItsBytesWent) {
    LogHistory history;
    struct Case {
        LogEntry entry;
        const char* port;
        const char* name;
    };
    const Case cases[] = {
        {LogEntry::Received, "50000", "connection_127.0.0.1_50000_from.bin"},
        {LogEntry::Sent, "4001", "connection_127.0.0.1_4001_to.bin"},
    };
    for (const Case& c : cases) {
        std::string head;
        FormatLogLine(head, c.entry, 1, "127.0.0.1", c.port);
        auto block = std::make_shared<const DataBlock>(reinterpret_cast<const unsigned char*>("x"),
                                                       std::size_t{1}, false);
        history.Append(LogLine(std::move(head), std::move(block)));
    }
    // A line without bytes (a connection opened) names no connection.
    std::string opened;
    FormatLogLine(opened, LogEntry::Accepted, 1, "127.0.0.1", "50001");
    history.Append(LogLine(std::move(opened)));
    OffLoopForTest loop;
    LogViewWindow window(history, loop.offLoop);
    // No line chosen: a name all the same.
    EXPECT_EQ(window.BytesQuestion().name, "connection.bin");
    window.SetCurrentRow(2);
    EXPECT_EQ(window.BytesQuestion().name, "connection.bin");
    for (int row = 0; row < 2; ++row) {
        window.SetCurrentRow(row);
        const SaveQuestion question = window.BytesQuestion();
        EXPECT_EQ(question.name, cases[row].name);
        EXPECT_EQ(question.suffixes, QStringList({"bin", "txt", "c"}));
    }
    const SaveQuestion csv = window.CsvQuestion();
    EXPECT_EQ(csv.caption, "CSV保存");
    EXPECT_EQ(csv.name, "logview.csv");
    EXPECT_EQ(csv.suffix, "csv");
}

}  // namespace
}  // namespace kavrel
