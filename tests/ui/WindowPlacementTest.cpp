// Where the windows go: the 通信状況 window beside the main window and remembered, a new
// instance's window away from the others', everything whole on the screen's free area.

#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QTableView>

#include "UiFixture.h"
#include "platform/IniFile.h"
#include "ui/CompanionWindow.h"
#include "ui/StatusWindow.h"
#include "ui/WindowPlacement.h"

namespace kavrel::test {
namespace {

const QRect kScreen(0, 0, 1366, 740);  // a 1366x768 screen less a panel

TEST(WindowPlacementTest, BesideTheOwnerWhereThereIsRoomElseNarrowedElseOverIt) {
    struct Case {
        const char* what;
        QRect owner;
        QSize wanted;
        QRect expected;
    } cases[] = {
        {"room on the right", {0, 0, 470, 470}, {800, 600}, {470, 0, 800, 600}},
        {"room on the left only", {800, 100, 470, 470}, {700, 600}, {100, 100, 700, 600}},
        {"narrowed to the right", {0, 0, 470, 470}, {1000, 600}, {470, 0, 896, 600}},
        {"narrowed to the left", {700, 0, 470, 470}, {1000, 600}, {0, 0, 700, 600}},
        {"no side wide enough", {400, 0, 570, 470}, {1000, 600}, {366, 0, 1000, 600}},
        {"too high: cut and moved up", {0, 300, 470, 470}, {800, 900}, {470, 0, 800, 740}},
        {"kept above the bottom", {0, 500, 470, 200}, {800, 600}, {470, 140, 800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QRect placed = PlaceBeside(c.owner, c.wanted, 640, kScreen);
        EXPECT_EQ(placed, c.expected);
        EXPECT_TRUE(kScreen.contains(placed));
    }
}

TEST(WindowPlacementTest, InstancesGoSideBySideThenCascade) {
    const QSize outer(476, 478);
    EXPECT_EQ(PlaceInSlot(0, outer, kScreen), QRect(QPoint(0, 0), outer));
    EXPECT_EQ(PlaceInSlot(1, outer, kScreen), QRect(QPoint(476, 0), outer));
    EXPECT_EQ(PlaceInSlot(2, outer, kScreen), QRect(QPoint(32, 32), outer));
    EXPECT_EQ(PlaceInSlot(3, outer, kScreen), QRect(QPoint(508, 32), outer));
    for (int slot = 0; slot < 40; ++slot) {
        EXPECT_TRUE(kScreen.contains(PlaceInSlot(slot, outer, kScreen))) << slot;
    }
    EXPECT_EQ(KeepOnScreen(QRect(-50, 700, 2000, 100), kScreen), QRect(0, 640, 1366, 100));
}

// Two instances without a saved place do not open one over the other.
TEST_F(UiTest, ASecondInstanceWithoutASavedPlaceOpensElsewhere) {
    MainWindow& first = Open();
    InstanceInfo other = info_;
    other.suffix = "2";
    other.settingsPath = dir_ + "/Kavrel2.ini";
    WindowRoot secondRoot(other);
    MainWindow& second = secondRoot.Window();
    second.SetExitAction([](int) {});
    second.show();
    EXPECT_NE(first.frameGeometry().topLeft(), second.frameGeometry().topLeft());
    const QRect available = first.screen()->availableGeometry();
    EXPECT_TRUE(available.contains(first.frameGeometry()));
    EXPECT_TRUE(available.contains(second.frameGeometry()));
}

TEST_F(UiTest, AWindowWithASavedPlaceStaysThere) {
    WriteSettingsText("[POS]\r\nXPOS=40\r\nYPOS=30\r\n");
    MainWindow& dlg = Open();
    EXPECT_EQ(dlg.frameGeometry().topLeft(), QPoint(40, 30));
}

// Empty, every heading shows whole; the window is whole on the screen, beside the main
// window when there is room, and comes back where the user left it.
TEST_F(UiTest, TheStatusWindowFitsItsHeadingsTheScreenAndIsRemembered) {
    WriteSettingsText("[POS]\r\nXPOS=0\r\nYPOS=0\r\n");
    MainWindow& dlg = Open();
    dlg.ShowStatusWindow();
    StatusWindow* status = dlg.StatusView();
    ASSERT_NE(status, nullptr);
    CompanionWindow* companion = dlg.Companion();
    const QRect available = dlg.screen()->availableGeometry();
    const QRect placed = companion->frameGeometry();
    // At the size it asks for (which this screen may not give it).
    companion->resize(companion->SizeFor(status->ContentSize()));
    QTableView* table = status->Table();
    int widths = 0;
    for (int column = 0; column < table->model()->columnCount(); ++column) {
        if (table->isColumnHidden(column)) continue;  // a column the run has no use for
        EXPECT_GE(table->columnWidth(column), table->horizontalHeader()->sectionSizeHint(column))
            << column;
        widths += table->columnWidth(column);
    }
    EXPECT_LE(widths, table->viewport()->width()) << "no column hidden";
    EXPECT_TRUE(available.contains(placed));
    const int rightRoom = available.right() - dlg.frameGeometry().right();
    if (rightRoom >= std::min(640, status->ContentSize().width())) {
        EXPECT_FALSE(placed.intersects(dlg.frameGeometry())) << "beside the main window";
    }

    companion->move(available.x() + 20, available.y() + 10);
    companion->resize(600, 500);
    const QRect left = companion->frameGeometry();
    prompter_.exitAnswer = DialogPrompter::ExitAnswer::Yes;
    dlg.close();
    EXPECT_EQ(GetPrivateProfileInt("STATUSPOS", "WIDTH", 0, info_.settingsPath), left.width());
    EXPECT_EQ(GetPrivateProfileInt("STATUSPOS", "HEIGHT", 0, info_.settingsPath), left.height());

    Open();
    dlg_->ShowStatusWindow();
    EXPECT_EQ(dlg_->Companion()->frameGeometry(), left);
}

}  // namespace
}  // namespace kavrel::test
