// The 自動応答 window over a running relay: the rules file as an editable table applied at
// once, its test field, and a recorded conversation replayed step by step.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <cstdio>

#include "LoopbackPeer.h"
#include "UiFixture.h"
#include "log/CaptureFile.h"
#include "log/SystemClock.h"
#include "platform/SocketAddress.h"
#include "relay/Relay.h"
#include "ui/AnswerWindow.h"
#include "ui/ReplayPage.h"

namespace kavrel::test {
namespace {

class AnswerWindowTest : public UiTest {
  protected:
    MainWindow& OpenRelay() {
        WriteSettingsText("[TCPIP1]\nPORT=" + std::to_string(port1) +
                          "\n[TCPIP2]\nPORT=" + std::to_string(port2) + "\n[START]\nCONECT=1\n");
        return Open();
    }
    std::string RulesPath() const { return dir_ + "/Kavrel1.rules"; }
    // The item of rule row `row` under the column of `key`.
    static QTableWidgetItem* Cell(AnswerWindow& window, int row, int column) {
        return window.Table()->item(row, column);
    }
    ReservedPort port1;
    ReservedPort port2;
};

// Columns as the window lists them: ON, CHANNEL, MATCH, REGEX, ANSWER, …
constexpr int kOn = 0, kRegex = 3, kAnswer = 4;

TEST_F(AnswerWindowTest, TheRulesFileIsATableWhoseEditsApplyAtOnce) {
    std::ofstream(RulesPath(), std::ios::binary)
        << "; redis\r\n[RULE1]\r\nCHANNEL=1\r\nMATCH=PING<CR><LF>\r\nANSWER=+PONG<CR><LF>\r\n"
           "MODE=ANSWER\r\nON=1\r\n[RULE2]\r\nCHANNEL=2\r\nMATCH=x\r\nANSWER=y\r\nON=0\r\n";
    MainWindow& dlg = OpenRelay();
    ASSERT_EQ(dlg.GetRelay().AnswerRules().size(), 2u) << "read at the window's start";
    EXPECT_TRUE(dlg.windowTitle().contains("【自動応答中】")) << dlg.windowTitle().toStdString();
    dlg.ShowAnswerWindow();
    AnswerWindow& window = *dlg.AnswerView();
    ASSERT_EQ(window.Table()->rowCount(), 2);
    EXPECT_EQ(Cell(window, 0, kOn)->checkState(), Qt::Checked);
    EXPECT_EQ(Cell(window, 0, kAnswer)->text(), "+PONG<CR><LF>");

    window.TestInput()->setText("*1<CR><LF>PING<CR><LF>");
    EXPECT_TRUE(window.TestResult()->text().contains("[RULE1]"));
    EXPECT_TRUE(window.TestResult()->text().contains("+PONG<CR><LF>"));

    // An answer edited: nothing reaches the file until its row is saved; then it is in the
    // file, on the relay, and in the test field.
    Cell(window, 0, kAnswer)->setText("+HI $#<CR><LF>");
    EXPECT_TRUE(window.Unsaved());
    EXPECT_EQ(ReadWholeFile(RulesPath()).find("+HI"), std::string::npos);
    ASSERT_TRUE(window.SaveRow(0));
    ASSERT_TRUE(
        SpinUntil([&] { return dlg.GetRelay().AnswerRules()[0].answerText != "+PONG<CR><LF>"; }));
    EXPECT_NE(ReadWholeFile(RulesPath()).find("ANSWER=+HI $#<CR><LF>"), std::string::npos);
    EXPECT_NE(ReadWholeFile(RulesPath()).find("; redis"), std::string::npos) << "lines kept";
    EXPECT_EQ(ReadWholeFile(RulesPath()).find("DELAY="), std::string::npos)
        << "an empty cell writes no key";
    EXPECT_TRUE(window.TestResult()->text().contains("+HI 1<CR><LF>"));

    // A rule that cannot be read is refused at its save, with which key and why; the file
    // and the relay keep what they had.
    const std::string kept = ReadWholeFile(RulesPath());
    Cell(window, 1, kRegex)->setText("(");
    EXPECT_FALSE(window.SaveRow(1));
    EXPECT_TRUE(
        window.Status()->text().contains("[RULE2] は保存していません: 10行目: [RULE2] MATCH"))
        << window.Status()->text().toStdString();
    EXPECT_EQ(ReadWholeFile(RulesPath()), kept);
    EXPECT_EQ(dlg.GetRelay().AnswerRules().size(), 2u);
    EXPECT_TRUE(window.Unsaved()) << "the edit stays to be put right";

    // A file that cannot be read, as written by hand, keeps every rule off and says why.
    std::ofstream(RulesPath(), std::ios::binary) << kept << "REGEX=(\r\n";
    window.Reload();
    ASSERT_TRUE(SpinUntil([&] { return dlg.GetRelay().AnswerRules().empty(); }));
    EXPECT_TRUE(window.Status()->text().contains("10行目: [RULE2] MATCH"))
        << window.Status()->text().toStdString();
    EXPECT_EQ(window.Table()->rowCount(), 2) << "the table still shows the file";
    EXPECT_FALSE(dlg.windowTitle().contains("【自動応答中】"));

    // Removed, the rule's lines go and the rest is read again.
    window.Table()->setCurrentCell(1, 0);
    window.RemoveSelectedRule();
    EXPECT_EQ(window.Table()->rowCount(), 1);
    EXPECT_EQ(dlg.GetRelay().AnswerRules().size(), 1u);
    EXPECT_EQ(ReadWholeFile(RulesPath()).find("RULE2"), std::string::npos);
}

// What the rules file holds that is not read is listed in the window with its lines, as
// kavreld names it on standard error; the rule with a mistyped key stays off, the others
// apply, and the test field says of an expression whose match reached its bound.
TEST_F(AnswerWindowTest, WhatTheRulesFileDoesNotReadIsListedWithItsLines) {
    std::ofstream(RulesPath(), std::ios::binary)
        << "[RULE1]\nCHANNEL=1\nMATCH=PING\nANSWER=PONG\nMODEE=ANSWER\nON=1\n"
           "[RULE10000]\nCHANNEL=1\n"
           "[RULE2]\nCHANNEL=1\nREGEX=(a+)+$\nANSWER=x\nON=1\nDELAY 20\n"
           "[RULE3]\nCHANNEL=1\nREGEX=(a+)+$\nANSWER=y\nON=1\n";
    MainWindow& dlg = OpenRelay();
    ASSERT_EQ(dlg.GetRelay().AnswerRules().size(), 3u);
    EXPECT_FALSE(dlg.GetRelay().AnswerRules()[0].on);
    EXPECT_FALSE(dlg.GetRelay().AnswerRules()[1].on);
    EXPECT_TRUE(dlg.GetRelay().AnswerRules()[2].on);
    dlg.ShowAnswerWindow();
    AnswerWindow& window = *dlg.AnswerView();
    EXPECT_TRUE(window.Warnings()->isVisibleTo(&window));
    EXPECT_EQ(window.Warnings()->text().toStdString(),
              "5行目: 不明なキー MODEE ([RULE1]) です。この規則はオフのままです\n"
              "7行目: セクション [RULE10000] は読みません。規則の番号は 1 から 9999 です\n"
              "14行目: [RULE2] の中に [セクション] でも キー=値 でもない行があります。"
              "この規則はオフのままです: DELAY 20");
    EXPECT_TRUE(window.Status()->text().contains("3件の規則のうち1件がオン"))
        << window.Status()->text().toStdString();

    window.TestInput()->setText(QString::fromStdString(std::string(40, 'a') + "b"));
    EXPECT_EQ(window.TestResult()->text().toStdString(),
              "[RULE3] の正規表現の照合が上限に達したため、一致しないものとします。");
    window.TestInput()->setText("aaa");
    EXPECT_TRUE(window.TestResult()->text().contains("[RULE3]"));

    // Put right, the file's warnings go.
    std::ofstream(RulesPath(), std::ios::binary)
        << "[RULE1]\nCHANNEL=1\nMATCH=PING\nANSWER=PONG\nMODE=ANSWER\nON=1\n";
    window.Reload();
    EXPECT_FALSE(window.Warnings()->isVisibleTo(&window));
    EXPECT_TRUE(dlg.GetRelay().AnswerRules()[0].on);
}

// The example: 一致 cleared before 正規表現 is filled, a rule that cannot be read in
// between, puts no *ER* line in the traffic log; the row is saved when it is left, the
// columns keep the widths the user gave them, and 区切り and 動作 come from drop-downs.
TEST_F(AnswerWindowTest, ARowIsCheckedWhenItIsSavedAndEditingNeverLogs) {
    std::ofstream(RulesPath(), std::ios::binary)
        << "[RULE1]\nCHANNEL=1\nMATCH=HELLO\nANSWER=HI\nON=1\n"
           "[RULE2]\nCHANNEL=2\nMATCH=x\nANSWER=y\nON=0\n";
    MainWindow& dlg = OpenRelay();
    dlg.ShowAnswerWindow();
    AnswerWindow& window = *dlg.AnswerView();
    const auto lines = ListLines().size();
    constexpr int kMatch = 2, kMode = 6, kFrame = 8;
    window.Table()->setColumnWidth(kRegex, 123);

    window.Table()->setCurrentCell(0, kMatch);
    Cell(window, 0, kMatch)->setText("");
    Cell(window, 0, kRegex)->setText("^HELLO (\\w+)$");
    // 区切り from its editor: the kind chosen, its value typed.
    auto* frame = window.Table()->itemDelegateForColumn(kFrame);
    const QModelIndex frameCell = window.Table()->model()->index(0, kFrame);
    QWidget* editor = frame->createEditor(window.Table()->viewport(), {}, frameCell);
    frame->setEditorData(editor, frameCell);
    auto* kind = editor->findChild<QComboBox*>("kind");
    kind->setCurrentIndex(kind->findData("DELIM"));
    editor->findChild<QLineEdit*>("value")->setText("<CR><LF>");
    frame->setModelData(editor, window.Table()->model(), frameCell);
    delete editor;
    // 動作 the same way.
    auto* mode = window.Table()->itemDelegateForColumn(kMode);
    const QModelIndex modeCell = window.Table()->model()->index(0, kMode);
    editor = mode->createEditor(window.Table()->viewport(), {}, modeCell);
    auto* box = static_cast<QComboBox*>(editor);
    box->setCurrentIndex(box->findData("ANSWER"));
    mode->setModelData(editor, window.Table()->model(), modeCell);
    delete editor;
    EXPECT_EQ(ReadWholeFile(RulesPath()).find("REGEX"), std::string::npos) << "not yet saved";

    window.Table()->setCurrentCell(1, kMatch);  // leaving the row saves it
    ASSERT_TRUE(SpinUntil([&] { return !window.Unsaved(); }));
    ASSERT_TRUE(SpinUntil([&] { return dlg.GetRelay().AnswerRules()[0].regexText != ""; }));
    const AnswerRule& rule = dlg.GetRelay().AnswerRules()[0];
    EXPECT_EQ(rule.regexText, "^HELLO (\\w+)$");
    EXPECT_EQ(rule.matchText, "");
    EXPECT_EQ(rule.frameText, "<CR><LF>");
    EXPECT_EQ(rule.mode, AnswerRule::Mode::Answer);
    const std::vector<std::string> after = ListLines();
    for (std::size_t i = lines; i < after.size(); ++i) {
        EXPECT_EQ(after[i].find("*ER*"), std::string::npos) << after[i];
    }
    EXPECT_EQ(window.Table()->columnWidth(kRegex), 123) << "the user's width kept";

    // 保存 saves the row being edited as well.
    Cell(window, 1, kAnswer)->setText("z");
    window.findChild<QPushButton*>("save")->click();
    ASSERT_TRUE(SpinUntil([&] { return dlg.GetRelay().AnswerRules()[1].answerText == "z"; }));
    EXPECT_FALSE(window.Unsaved());
}

// A protocol's framing is chosen by its name alone, and a cell holding one reads back as it.
TEST_F(AnswerWindowTest, AProtocolFramingIsAKindOfItsOwn) {
    std::ofstream(RulesPath(), std::ios::binary)
        << "[RULE1]\nCHANNEL=1\nMATCH=HELLO\nANSWER=HI\nON=0\n";
    MainWindow& dlg = OpenRelay();
    dlg.ShowAnswerWindow();
    AnswerWindow& window = *dlg.AnswerView();
    constexpr int kFrame = 8;
    auto* frame = window.Table()->itemDelegateForColumn(kFrame);
    const QModelIndex cell = window.Table()->model()->index(0, kFrame);
    for (const char* name : {"MODBUSTCP", "MODBUSRTU", "STXETX", "STXETX:BCC", "STXETX:LRC"}) {
        QWidget* editor = frame->createEditor(window.Table()->viewport(), {}, cell);
        frame->setEditorData(editor, cell);
        auto* kind = editor->findChild<QComboBox*>("kind");
        kind->setCurrentIndex(kind->findData(name));
        EXPECT_FALSE(editor->findChild<QLineEdit*>("value")->isEnabled()) << name;
        frame->setModelData(editor, window.Table()->model(), cell);
        delete editor;
        EXPECT_EQ(cell.data().toString(), QString(name));

        editor = frame->createEditor(window.Table()->viewport(), {}, cell);
        frame->setEditorData(editor, cell);
        EXPECT_EQ(editor->findChild<QComboBox*>("kind")->currentData().toString(), QString(name));
        delete editor;
    }
}

// A rule from each template, turned on and saved, answers what it is for (a redis PING, a
// Modbus/TCP read of holding registers with its transaction id echoed, an STX/ETX message)
// without a key typed.
TEST_F(AnswerWindowTest, RulesStartFromTemplates) {
    const struct {
        const char* label;
        int channel;
        const char* message;
        const char* answer;
    } cases[] = {
        {"redis", 1, "*1<CR><LF>$4<CR><LF>PING<CR><LF>", "+PONG<CR><LF>（相手がいない間のみ）"},
        {"Modbus", 2, "<12><34><00><00><00><06><01><03><00><00><00><02>",
         "<12>4<NUL><NUL><NUL><07><SOH><ETX><EOT><NUL>*<SOH><NUL>"},
        {"STX/ETX", 1, "<STX>01RD<ETX>", "<ACK>"},
    };
    MainWindow& dlg = OpenRelay();
    dlg.ShowAnswerWindow();
    AnswerWindow& window = *dlg.AnswerView();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::remove(RulesPath().c_str());
        window.Reload();
        const int chosen = window.Templates()->findText(c.label, Qt::MatchContains);
        ASSERT_GE(chosen, 0);
        window.AddRule(chosen);
        ASSERT_EQ(window.Table()->rowCount(), 1);
        EXPECT_FALSE(dlg.GetRelay().AnswerRules().at(0).on) << "a new rule starts off";
        Cell(window, 0, kOn)->setCheckState(Qt::Checked);
        ASSERT_TRUE(window.SaveRow(0)) << window.Status()->text().toStdString();
        ASSERT_TRUE(SpinUntil([&] { return dlg.GetRelay().AnswerRules().at(0).on; }));
        window.TestChannel()->setCurrentIndex(c.channel - 1);
        window.TestInput()->setText(c.message);
        EXPECT_EQ(window.TestResult()->text().toStdString(),
                  std::string("[RULE1] に当たり、応答は: ") + c.answer);
    }
}

// A capture's conversation replayed in step mode: nothing goes before 次を送信, the title
// says a replay is on, and saved as rules it shows in the rules' table.
TEST_F(AnswerWindowTest, AReplayInStepModeWaitsForNextAndTheTitleSaysSo) {
    SystemClock clock;
    const std::string captures = dir_ + "/captures";
    std::filesystem::create_directory(captures);
    MainWindow& dlg = OpenRelay();
    {
        CaptureFile capture(captures, clock, dlg.Store());
        capture.Opened(1, 1, SocketAddress::FromNumeric("127.0.0.1", 50001),
                       SocketAddress::FromNumeric("127.0.0.1", 6379), true);
        const std::string ping = "PING\r\n", pong = "+PONG\r\n";
        capture.Received(1, reinterpret_cast<const unsigned char*>(ping.data()), ping.size());
        capture.Sent(1, reinterpret_cast<const unsigned char*>(pong.data()), pong.size());
        capture.Closed(1, false);
    }
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(captures)) file = entry.path();
    const QString title = dlg.windowTitle();
    dlg.ShowAnswerWindow();
    ReplayPage& replay = *dlg.AnswerView()->Replay();

    replay.OpenCapture(dir_ + "/Kavrel1.ini");  // not a capture
    ASSERT_TRUE(SpinUntil([&] { return !replay.Busy(); }));
    EXPECT_TRUE(replay.Status()->text().contains("Kavrel1.ini"))
        << replay.Status()->text().toStdString();
    EXPECT_EQ(replay.Conversations()->rowCount(), 0);
    replay.OpenCapture(file);
    ASSERT_TRUE(SpinUntil([&] { return !replay.Busy(); }));
    ASSERT_EQ(replay.Conversations()->rowCount(), 1) << replay.Status()->text().toStdString();
    replay.StepMode()->setChecked(true);
    ASSERT_TRUE(replay.Start());
    ASSERT_TRUE(SpinUntil([&] { return dlg.GetRelay().Replay() != nullptr; }));
    EXPECT_TRUE(dlg.windowTitle().endsWith("【再生中】")) << dlg.windowTitle().toStdString();
    EXPECT_TRUE(dlg.TrayDesktopTip().contains("再生中"));

    ASSERT_TRUE(
        SpinUntil([&] { return !dlg.GetRelay().Opening() && dlg.GetRelay().Listening(1); }));
    const int client = ConnectTo(port1);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendAll(client, "PING\r\n"));
    ASSERT_TRUE(SpinUntil([&] { return replay.NextButton()->isEnabled(); }));
    std::string got;
    SpinUntil([&] { return !(got += ReadFor(client, 0)).empty(); }, std::chrono::milliseconds(300));
    EXPECT_EQ(got, "") << "nothing before the step";
    replay.NextButton()->click();
    ASSERT_TRUE(SpinUntil([&] { return (got += ReadFor(client, 0)).size() >= 7; }));
    EXPECT_EQ(got, "+PONG\r\n");
    close(client);

    replay.Stop();
    EXPECT_EQ(dlg.windowTitle(), title);
    ASSERT_TRUE(replay.SaveRules(RulesPath()));
    ASSERT_TRUE(SpinUntil([&] { return !replay.Busy(); }));
    EXPECT_EQ(dlg.AnswerView()->Table()->rowCount(), 1);
    EXPECT_EQ(dlg.GetRelay().AnswerRules().size(), 1u);
}

}  // namespace
}  // namespace kavrel::test
