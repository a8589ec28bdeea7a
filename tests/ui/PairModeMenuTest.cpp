// The 1対1中継 and キャプチャ保存(pcap) entries of the window's context menu: the relay mode
// and the capture file, kept in the settings file.

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include "LoopbackPeer.h"
#include "UiFixture.h"
#include "platform/IniFile.h"
#include "ui/ControlIds.h"
#include "ui/StatusWindow.h"

namespace kavrel::test {
namespace {

// The texts of the context menu's entries, separators empty, read while it is open.
std::vector<std::string> ContextMenuTexts(MainWindow& dlg) {
    std::vector<std::string> texts;
    QTimer::singleShot(0, [&texts] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) return;
        for (QAction* action : menu->actions()) texts.push_back(action->text().toStdString());
        menu->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dlg.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&dlg, &event);
    return texts;
}

TEST_F(UiTest, PairModeEntryIsCheckableLockedWhileRunningAndSavedOnExit) {
    const ReservedPort refusing;
    WriteSettingsText("[TCPIP1]\nPORT=0\n[TCPIP2]\nSRV_CLI=CLI\nIP=127.0.0.1\nPORT=" +
                      std::to_string(refusing) + "\n");
    MainWindow& dlg = Open();
    QAction* pair = dlg.PairModeAction();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->text().toStdString(), "1対1中継");
    EXPECT_TRUE(pair->isCheckable());
    EXPECT_FALSE(pair->isChecked()) << "the hub is the default";
    EXPECT_TRUE(pair->isEnabled());
    const std::vector<std::string> menu = ContextMenuTexts(dlg);
    EXPECT_EQ(menu, (std::vector<std::string>{"1対1中継", "キャプチャ保存(pcap)", "時刻を表示",
                                              "UTF-8として表示", "通信状況", "会話", "ログ表示",
                                              "送信", "障害試験", "自動応答", "設定",
                                              "シリアルの設定(1)...", "シリアルの設定(2)...", "",
                                              "Kavrel のﾊﾞｰｼﾞｮﾝ情報(&A)..."}));

    pair->trigger();
    EXPECT_TRUE(pair->isChecked());
    Get<QPushButton>(ids::kConnect)->click();
    // Pair mode opens only the server channel, and locks the client channel all the same.
    ASSERT_EQ(dlg.LogItems().Count(), 1);
    EXPECT_EQ(ListLines()[0].rfind("接続 1=SERVER", 0), 0u) << ListLines()[0];
    EXPECT_FALSE(pair->isEnabled());
    EXPECT_FALSE(Get<QWidget>(ids::kAddress2)->isEnabled());
    EXPECT_FALSE(Get<QWidget>(ids::kPort2)->isEnabled());
    Get<QPushButton>(ids::kDisconnect)->click();
    EXPECT_TRUE(pair->isEnabled());
    EXPECT_TRUE(Get<QWidget>(ids::kAddress2)->isEnabled());

    prompter_.exitAnswer = DialogPrompter::ExitAnswer::Yes;
    dlg.close();
    EXPECT_EQ(exitCodes_, std::vector<int>{0});
    EXPECT_EQ(GetPrivateProfileString("RELAY", "PAIR", "<missing>", 100, info_.settingsPath), "1")
        << ReadWholeFile(info_.settingsPath);

    MainWindow& again = Open();
    EXPECT_TRUE(again.PairModeAction()->isChecked());
}

// キャプチャ保存(pcap) is kept as [DATA] PCAP and locked as 1対1中継 is.
TEST_F(UiTest, CaptureEntryIsCheckableLockedWhileRunningAndSavedOnExit) {
    WriteSettingsText("[TCPIP1]\nPORT=0\n[TCPIP2]\nPORT=0\n");
    MainWindow& dlg = Open();
    QAction* capture = dlg.CaptureAction();
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->text().toStdString(), "キャプチャ保存(pcap)");
    EXPECT_TRUE(capture->isCheckable());
    EXPECT_FALSE(capture->isChecked()) << "off by default";

    capture->trigger();
    Get<QPushButton>(ids::kConnect)->click();
    EXPECT_FALSE(capture->isEnabled());
    Get<QPushButton>(ids::kDisconnect)->click();
    EXPECT_TRUE(capture->isEnabled());
    EXPECT_TRUE(capture->isChecked());

    prompter_.exitAnswer = DialogPrompter::ExitAnswer::Yes;
    dlg.close();
    EXPECT_EQ(GetPrivateProfileString("DATA", "PCAP", "<missing>", 100, info_.settingsPath), "1")
        << ReadWholeFile(info_.settingsPath);
    MainWindow& again = Open();
    EXPECT_TRUE(again.CaptureAction()->isChecked());
}

// 時刻を表示 puts each line's time before it in the list, the lines already there too, and
// is kept as [DATA] LISTTIME; it changes no other output.
TEST_F(UiTest, ListTimeEntryShowsTimesAndIsSavedOnExit) {
    WriteSettingsText("[TCPIP1]\nPORT=0\n[TCPIP2]\nPORT=0\n");
    MainWindow& dlg = Open();
    QAction* listTime = dlg.ListTimeAction();
    ASSERT_NE(listTime, nullptr);
    EXPECT_FALSE(listTime->isChecked()) << "off by default";
    Get<QPushButton>(ids::kConnect)->click();
    ASSERT_GE(dlg.LogItems().Count(), 1);
    const std::string before = ListLines()[0];
    EXPECT_EQ(before.rfind("接続 1=SERVER", 0), 0u) << before;

    listTime->trigger();
    const std::string after = ListLines()[0];
    ASSERT_GT(after.size(), 13u);
    // "hh:mm:ss.mmm " and then the line as it was.
    EXPECT_EQ(after.substr(13), before) << after;
    for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u, 11u}) {
        EXPECT_TRUE(after[i] >= '0' && after[i] <= '9') << after;
    }
    EXPECT_EQ(after.substr(2, 1) + after.substr(5, 1) + after.substr(8, 1) + after.substr(12, 1),
              "::. ");
    Get<QPushButton>(ids::kDisconnect)->click();

    prompter_.exitAnswer = DialogPrompter::ExitAnswer::Yes;
    dlg.close();
    EXPECT_EQ(GetPrivateProfileString("DATA", "LISTTIME", "<missing>", 100, info_.settingsPath),
              "1")
        << ReadWholeFile(info_.settingsPath);
    MainWindow& again = Open();
    EXPECT_TRUE(again.ListTimeAction()->isChecked());
}

// The capture's flush timer is made once, however often the capture is switched off and
// on again between runs.
TEST_F(UiTest, CaptureFlushTimerIsMadeOnceForAllRuns) {
    WriteSettingsText("[TCPIP1]\nPORT=0\n[TCPIP2]\nPORT=0\n[DATA]\nPCAP=1\n");
    MainWindow& dlg = Open();
    std::vector<qsizetype> timers;
    for (int run = 0; run < 3; ++run) {
        Get<QPushButton>(ids::kConnect)->click();
        timers.push_back(dlg.findChildren<QTimer*>().size());
        Get<QPushButton>(ids::kDisconnect)->click();
        dlg.CaptureAction()->trigger();  // off
        dlg.CaptureAction()->trigger();  // and on again
    }
    EXPECT_EQ(timers[1], timers[0]);
    EXPECT_EQ(timers[2], timers[0]);
}

TEST_F(UiTest, SettingsLockLocksThePairModeEntry) {
    WriteSettingsText("[RELAY]\nPAIR=1\n[DATA]\nPCAP=1\n[SETTING]\nDISABLE=1\n");
    MainWindow& dlg = Open();
    EXPECT_TRUE(dlg.PairModeAction()->isChecked());
    EXPECT_FALSE(dlg.PairModeAction()->isEnabled());
    EXPECT_TRUE(dlg.CaptureAction()->isChecked());
    EXPECT_FALSE(dlg.CaptureAction()->isEnabled());
}

// The mode is in sight in the window, the tray tooltip and the 通信状況 window, and follows
// the menu entry; the title stays as it is.
TEST_F(UiTest, TheModeShowsBesideTheButtonsInTheTrayTipAndTheStatusWindow) {
    MainWindow& dlg = Open();
    const std::string title = dlg.Title();
    dlg.ShowStatusWindow();
    const QLabel* label = dlg.ModeLabel();
    ASSERT_NE(label, nullptr);
    for (bool pair : {false, true, false}) {
        SCOPED_TRACE(pair ? "pair mode" : "hub mode");
        dlg.PairModeAction()->setChecked(pair);
        const std::string mode = pair ? "1対1中継" : "ハブ中継";
        EXPECT_EQ(label->text().toStdString(), mode);
        EXPECT_EQ(label->toolTip().toStdString().rfind(mode + ": ", 0), 0u);
        EXPECT_EQ(dlg.Tray().tip, title);
        EXPECT_EQ(dlg.TrayDesktopTip().toStdString(), Decode(title) + "\n停止中・接続 0・" + mode);
        EXPECT_EQ(dlg.StatusView()->ModeLabel()->text().toStdString().rfind(mode + ": ", 0), 0u);
    }
    EXPECT_EQ(dlg.Title(), title);
    EXPECT_TRUE(label->isVisible());
    EXPECT_TRUE(dlg.rect().contains(label->geometry()));
    EXPECT_LE(label->sizeHint().width(), label->width());
    for (const TemplateControls::Control& control : dlg.Controls().All()) {
        EXPECT_FALSE(control.widget->geometry().intersects(label->geometry())) << control.tmpl->id;
    }
}

// The tray tooltip counts the open connections while the relay runs.
TEST_F(UiTest, TheTrayTipSaysWhetherTheRelayRunsAndHowManyAreConnected) {
    const ReservedPort port;
    WriteSettingsText("[TCPIP1]\nPORT=" + std::to_string(port) +
                      "\nBIND=127.0.0.1\n[TCPIP2]\nPORT=0\nBIND=127.0.0.1\n[RELAY]\nPAIR=0\n");
    MainWindow& dlg = Open();
    dlg.Controls().Get<QPushButton>(ids::kConnect)->click();
    const int client = ConnectTo(port);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(SpinUntil([&] {
        return dlg.TrayDesktopTip().toStdString().find("\n中継中・接続 1・ハブ中継") !=
               std::string::npos;
    })) << dlg.TrayDesktopTip().toStdString();
    close(client);
    dlg.Controls().Get<QPushButton>(ids::kDisconnect)->click();
    EXPECT_NE(dlg.TrayDesktopTip().toStdString().find("\n停止中・接続 0・"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::test
