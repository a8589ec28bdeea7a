// The companion window: its pages one at a time or two side by side, its title, the menu
// bar's actions shared with the other menus, and its first place.

#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTableView>

#include "LoopbackPeer.h"
#include "UiFixture.h"
#include "platform/Cp932.h"
#include "ui/AnswerWindow.h"
#include "ui/CompanionWindow.h"
#include "ui/ControlIds.h"
#include "ui/ConversationModel.h"
#include "ui/ConversationPage.h"
#include "ui/FaultWindow.h"
#include "ui/LogViewWindow.h"
#include "ui/SendWindow.h"
#include "ui/StatusWindow.h"

namespace kavrel::test {
namespace {

using Page = MainWindow::Page;

// Every action of the menu bar, submenus included.
std::vector<QAction*> BarActions(const QMenuBar* bar) {
    std::vector<QAction*> all;
    std::vector<QMenu*> menus;
    for (QAction* action : bar->actions()) menus.push_back(action->menu());
    while (!menus.empty()) {
        QMenu* menu = menus.back();
        menus.pop_back();
        for (QAction* action : menu->actions()) {
            if (action->menu() != nullptr) menus.push_back(action->menu());
            all.push_back(action);
        }
    }
    return all;
}

// Each page action shows its page in the one companion, named in its title with the instance.
TEST_F(UiTest, EachPageShowsInTheOneCompanionWhoseTitleCarriesTheInstance) {
    MainWindow& dlg = Open();
    struct Case {
        Page page;
        const char* title;
        std::function<QWidget*()> widget;
    };
    const Case cases[] = {
        {Page::Status, "通信状況(1)", [&] { return static_cast<QWidget*>(dlg.StatusView()); }},
        {Page::Conversation, "会話(1)",
         [&] { return static_cast<QWidget*>(dlg.ConversationView()); }},
        {Page::Send, "送信(1)", [&] { return static_cast<QWidget*>(dlg.SendView()); }},
        {Page::Answer, "自動応答(1)", [&] { return static_cast<QWidget*>(dlg.AnswerView()); }},
        {Page::Fault, "障害試験(1)", [&] { return static_cast<QWidget*>(dlg.FaultView()); }},
        {Page::LogView, "ログ表示(1)", [&] { return dlg.findChild<LogViewWindow*>(); }},
    };
    for (const Case& c : cases) {
        dlg.PageAction(c.page)->trigger();
        CompanionWindow* companion = dlg.Companion();
        ASSERT_NE(companion, nullptr);
        QWidget* page = c.widget();
        ASSERT_NE(page, nullptr) << c.title;
        EXPECT_TRUE(companion->isVisible());
        EXPECT_EQ(companion->windowTitle().toStdString(), c.title);
        EXPECT_EQ(page->window(), companion) << c.title;
        EXPECT_TRUE(page->isVisible()) << c.title;
        // The others made so far are out of sight.
        for (const Case& other : cases) {
            QWidget* widget = other.widget();
            if (widget != nullptr && widget != page) {
                EXPECT_FALSE(widget->isVisible()) << c.title;
            }
        }
    }
    EXPECT_EQ(dlg.findChildren<CompanionWindow*>().size(), 1u);
    // Esc in a page that is a dialog leaves the page in place.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    dlg.ShowFaultWindow();
    QApplication::sendEvent(dlg.FaultView(), &esc);
    EXPECT_TRUE(dlg.FaultView()->isVisible());
}

// 並べて表示: a second page beside the one in front, both in the title; 並べない ends it.
TEST_F(UiTest, TwoPagesShowSideBySideInTheSplit) {
    MainWindow& dlg = Open();
    dlg.ShowSendWindow();
    CompanionWindow* companion = dlg.Companion();
    QAction* besideStatus = nullptr;
    QAction* besideNone = nullptr;
    for (QAction* action : BarActions(companion->menuBar())) {
        if (action->text() == "通信状況" && action->isCheckable()) besideStatus = action;
        if (action->text() == "並べない") besideNone = action;
    }
    ASSERT_NE(besideStatus, nullptr);
    ASSERT_NE(besideNone, nullptr);
    besideStatus->trigger();
    EXPECT_TRUE(besideStatus->isChecked());
    ASSERT_NE(dlg.StatusView(), nullptr);
    EXPECT_TRUE(dlg.SendView()->isVisible());
    EXPECT_TRUE(dlg.StatusView()->isVisible());
    EXPECT_EQ(companion->Split()->indexOf(dlg.SendView()), 0);
    EXPECT_EQ(companion->Split()->indexOf(dlg.StatusView()), 1);
    EXPECT_EQ(companion->windowTitle().toStdString(), "送信・通信状況(1)");
    EXPECT_GT(dlg.StatusView()->width(), 0);
    EXPECT_GT(dlg.SendView()->width(), 0);

    // Another page in front keeps the one beside it; the one beside, chosen, trades places.
    dlg.ShowFaultWindow();
    EXPECT_FALSE(dlg.SendView()->isVisible());
    EXPECT_TRUE(dlg.StatusView()->isVisible());
    EXPECT_EQ(companion->windowTitle().toStdString(), "障害試験・通信状況(1)");
    dlg.ShowStatusWindow();
    EXPECT_EQ(companion->windowTitle().toStdString(), "通信状況・障害試験(1)");
    EXPECT_EQ(companion->Split()->indexOf(dlg.StatusView()), 0);

    besideNone->trigger();
    EXPECT_FALSE(dlg.FaultView()->isVisible());
    EXPECT_TRUE(dlg.StatusView()->isVisible());
    EXPECT_EQ(companion->windowTitle().toStdString(), "通信状況(1)");
}

// The menu bar holds the commands with their shortcuts; 接続 and 切断 act as the buttons do
// and are locked as they are; the same actions are the tray's.
TEST_F(UiTest, TheMenuBarHoldsTheCommandsWithTheirShortcuts) {
    MainWindow& dlg = Open();
    dlg.ShowStatusWindow();
    const std::vector<QAction*> bar = BarActions(dlg.Companion()->menuBar());
    const auto in = [&bar](QAction* action) {
        return std::find(bar.begin(), bar.end(), action) != bar.end();
    };
    for (QAction* action :
         {dlg.ConnectAction(), dlg.DisconnectAction(), dlg.LogSaveAction(), dlg.LogClearAction(),
          dlg.QuitAction(), dlg.PageAction(Page::Status), dlg.PageAction(Page::Conversation),
          dlg.PageAction(Page::Send), dlg.PageAction(Page::Answer), dlg.PageAction(Page::Fault),
          dlg.PageAction(Page::LogView)}) {
        EXPECT_TRUE(in(action)) << action->text().toStdString();
        EXPECT_FALSE(action->shortcut().isEmpty()) << action->text().toStdString();
        // On both windows, so that the key works in either.
        EXPECT_TRUE(dlg.actions().contains(action)) << action->text().toStdString();
    }
    EXPECT_EQ(dlg.PageAction(Page::LogView)->shortcut(), QKeySequence(QKeySequence::Find));

    EXPECT_TRUE(dlg.ConnectAction()->isEnabled());
    EXPECT_FALSE(dlg.DisconnectAction()->isEnabled());
    dlg.ConnectAction()->trigger();
    ASSERT_GE(dlg.LogItems().Count(), 1) << "接続 logged";
    EXPECT_FALSE(Get<QAbstractButton>(ids::kConnect)->isEnabled());
    EXPECT_FALSE(dlg.ConnectAction()->isEnabled());
    EXPECT_TRUE(dlg.DisconnectAction()->isEnabled());
    dlg.DisconnectAction()->trigger();
    EXPECT_TRUE(dlg.ConnectAction()->isEnabled());
    dlg.LogClearAction()->trigger();
    EXPECT_EQ(dlg.LogItems().Count(), 0);

    prompter_.exitAnswer = DialogPrompter::ExitAnswer::Cancel;
    dlg.QuitAction()->trigger();
    EXPECT_EQ(prompter_.questions.size(), 1u) << "終了 asks the exit question";
    EXPECT_TRUE(exitCodes_.empty());
}

// First beside the main window, whole on the screen, wherever the main window stands.
TEST_F(UiTest, TheCompanionFirstShowsBesideTheMainWindowWholeOnTheScreen) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // At the left edge, and in the middle, where the right side may have no room.
    for (const std::string& at : {std::string("XPOS=0\r\nYPOS=0"),
                                  "XPOS=" + std::to_string(screen.width() / 2) + "\r\nYPOS=200"}) {
        WriteSettingsText("[POS]\r\n" + at + "\r\n");
        MainWindow& dlg = Open();
        dlg.ShowSendWindow();
        const QRect available = dlg.screen()->availableGeometry();
        const QRect placed = dlg.Companion()->frameGeometry();
        EXPECT_TRUE(available.contains(placed))
            << at << " " << placed.x() << "," << placed.y() << " " << placed.width() << "x"
            << placed.height() << " in " << available.width() << "x" << available.height();
        const int rightRoom = available.right() - dlg.frameGeometry().right();
        const int leftRoom = dlg.frameGeometry().left() - available.left();
        if (std::max(rightRoom, leftRoom) >= placed.width()) {
            EXPECT_FALSE(placed.intersects(dlg.frameGeometry())) << at;
        }
        // A page asking for more room than the window has gets it, within the screen.
        dlg.ShowStatusWindow();
        EXPECT_TRUE(available.contains(dlg.Companion()->frameGeometry())) << at;
        EXPECT_GE(dlg.Companion()->width(), std::min(placed.width(), available.width())) << at;
        prompter_.exitAnswer = DialogPrompter::ExitAnswer::Yes;
        dlg.close();
    }
}

}  // namespace
}  // namespace kavrel::test

namespace kavrel::test {
namespace {

// 会話 in pair mode through real sockets: two clients through one upstream port, each
// chosen from its 通信状況 row, reads its own conversation, live.
TEST_F(UiTest, TheConversationPageShowsAPairsConversationLive) {
    int upstreamPort = 0;
    const int listener = ListenOnAnyPort(&upstreamPort);
    ASSERT_GE(listener, 0);
    const ReservedPort port1;
    WriteSettingsText("[RELAY]\nPAIR=1\n[TCPIP1]\nPORT=" + std::to_string(port1) +
                      "\n[TCPIP2]\nSRV_CLI=CLI\nIP=127.0.0.1\nPORT=" +
                      std::to_string(upstreamPort) + "\n[START]\nCONECT=1\n");
    MainWindow& dlg = Open();
    int clients[2] = {-1, -1};
    int upstreams[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        clients[i] = ConnectTo(port1);
        ASSERT_GE(clients[i], 0);
        ASSERT_TRUE(SpinUntil([&] {
            if (upstreams[i] < 0) upstreams[i] = AcceptWithin(listener, 1);
            return upstreams[i] >= 0 && dlg.GetRelay().Connections().size() == 2u * (i + 1);
        }));
    }
    const auto pass = [&](int from, const std::string& bytes, int to) {
        ASSERT_TRUE(SendAll(from, bytes));
        std::string got;
        ASSERT_TRUE(SpinUntil([&] {
            got += ReadFor(to, 1);
            return got.size() >= bytes.size();
        }));
    };
    pass(clients[0], "hello-0", upstreams[0]);
    pass(clients[1], "hello-1", upstreams[1]);
    pass(upstreams[1], "answer-1", clients[1]);
    pass(upstreams[0], "answer-0", clients[0]);

    dlg.ShowStatusWindow();
    StatusWindow* status = dlg.StatusView();
    status->Refresh();
    QTableView* table = status->Table();
    for (int i = 0; i < 2; ++i) {
        // The client's row: channel 1, its own port.
        int row = -1;
        const std::string port = LocalPortText(clients[i]);
        for (int r = 0; r < table->model()->rowCount(); ++r) {
            const QString peer = table->model()->index(r, 2).data().toString();
            if (peer.endsWith(":" + QString::fromStdString(port))) row = r;
        }
        ASSERT_GE(row, 0) << port;
        status->RowMenu(row, "この接続の会話を表示");
        ConversationPage* page = dlg.ConversationView();
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->isVisible());
        std::vector<std::string> rows;
        for (const ConversationModel::Row& r : page->Model().Rows()) rows.push_back(r.bytes);
        const std::string n = std::to_string(i);
        EXPECT_EQ(rows, (std::vector<std::string>{"hello-" + n, "answer-" + n})) << i;
        EXPECT_TRUE(page->Model().IsPair());
        // The pair's longer direction names are read whole.
        const QFontMetrics metrics(page->Table()->font());
        EXPECT_GE(page->Table()->columnWidth(ConversationModel::kDirection),
                  metrics.horizontalAdvance(QString::fromUtf8("サーバ→クライアント")));
    }
    // Live: what comes next shows at the next refresh.
    pass(clients[1], "again-1", upstreams[1]);
    ConversationPage* page = dlg.ConversationView();
    ASSERT_TRUE(SpinUntil([&] { return page->Model().Rows().size() == 3u; }));
    EXPECT_EQ(page->Model().Rows().back().bytes, "again-1");
    EXPECT_EQ(page->Choice()->count(), 2) << "a pair is one entry";
    // Sent from here into the pair shown: to its client, then to its server.
    ASSERT_TRUE(page->SendButton()->isEnabled());
    const auto typed = [&](int end, const char* line, int to, const std::string& bytes) {
        page->SendEnd()->setCurrentIndex(end);
        page->SendLine()->setText(QString::fromUtf8(line));
        EXPECT_TRUE(page->Send()) << page->SendMessage()->text().toStdString();
        std::string got;
        EXPECT_TRUE(SpinUntil([&] {
            got += ReadFor(to, 1);
            return got.size() >= bytes.size();
        }));
        EXPECT_EQ(got, bytes);
    };
    typed(0, "to-client<CR>", clients[1], "to-client\r");
    typed(1, "to-server", upstreams[1], "to-server");
    // Once its connection has gone, nothing can be sent, and the page says why.
    const std::string clientPort1 = LocalPortText(clients[1]);
    close(clients[1]);
    close(upstreams[1]);
    ASSERT_TRUE(SpinUntil([&] {
        page->Refresh();
        return !page->SendButton()->isEnabled();
    }));
    EXPECT_FALSE(page->Send());
    EXPECT_EQ(page->SendButton()->toolTip().toStdString(), "この接続はもう開いていません。");
    // The pair, ended, is a past conversation of the history, from its 接続 to its 切断
    // lines: what its client and its server sent, and what was typed into its client.
    int past = -1;
    ASSERT_TRUE(SpinUntil([&] {
        page->Refresh();
        for (int i = 0; i < page->Choice()->count(); ++i) {
            if (page->Choice()->itemData(i).typeId() == QMetaType::QString &&
                page->Choice()->itemText(i).contains(
                    QString::fromStdString(":" + clientPort1 + " ⇔"))) {
                past = i;
            }
        }
        return past >= 0;
    })) <<
        [&] {
            std::string all;
            for (int i = 0; i < page->Choice()->count(); ++i) {
                all += page->Choice()->itemText(i).toStdString() + "\n";
            }
            for (const LogLine& line : dlg.Store().History().Lines())
                all += Cp932ToUtf8(line.Text()) + "\n";
            return all;
        }();
    page->Choose(past);
    std::vector<std::string> rows;
    for (const ConversationModel::Row& r : page->Model().Rows()) rows.push_back(r.bytes);
    EXPECT_EQ(rows, (std::vector<std::string>{"hello-1", "answer-1", "again-1", "to-client\r"}));
    EXPECT_FALSE(page->SendButton()->isEnabled()) << "a past conversation";
    for (int fd : {clients[0], upstreams[0], listener}) close(fd);
}

}  // namespace
}  // namespace kavrel::test
