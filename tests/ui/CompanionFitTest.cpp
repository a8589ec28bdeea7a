// On a 1366-pixel-wide screen the companion gets the side the main window leaves: every
// page, and 会話 beside 送信, must fit there without a control cut or a sideways scroll.

#include <QHeaderView>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>

#include "UiFixture.h"
#include "ui/CompanionWindow.h"

namespace kavrel::test {
namespace {

using Page = MainWindow::Page;

// The free side of a 1366-wide screen beside the main window, less the companion's frame
// (a window manager's borders are a few pixels).
int FreeSide(const MainWindow& dlg) {
    constexpr int kScreen = 1366;
    constexpr int kFrame = 8;
    return kScreen - dlg.frameGeometry().width() - kFrame;
}

// The least width `page` needs: its layout's, the content of a scrolled area (which would
// otherwise scroll sideways), and a table's fixed columns (the last one stretches).
int NeededWidth(QWidget* page) {
    int needed = page->minimumSizeHint().width();
    const int chrome = page->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 40;
    for (QScrollArea* area : page->findChildren<QScrollArea*>()) {
        if (area->widget() != nullptr) {
            needed = std::max(needed, area->widget()->minimumSizeHint().width() + chrome);
        }
    }
    for (QTableView* table : page->findChildren<QTableView*>()) {
        const QHeaderView* header = table->horizontalHeader();
        int columns = table->verticalHeader()->isVisible() ? table->verticalHeader()->width() : 0;
        for (int i = 0; i + 1 < header->count(); ++i) {
            if (!header->isSectionHidden(i)) columns += header->sectionSize(i);
        }
        // The last column keeps room for a few characters.
        needed = std::max(needed, columns + header->minimumSectionSize() + chrome);
    }
    return needed;
}

TEST_F(UiTest, EveryPageAndTheSplitFitBesideTheMainWindowOnA1366Screen) {
    MainWindow& dlg = Open();
    struct Case {
        Page page;
        const char* name;
    };
    // 通信状況's table is compacted on its own.
    const Case cases[] = {{Page::Conversation, "会話"}, {Page::Send, "送信"},
                          {Page::Answer, "自動応答"},   {Page::Fault, "障害試験"},
                          {Page::LogView, "ログ表示"},  {Page::Settings, "設定"}};
    for (const Case& c : cases) {
        dlg.ShowPage(c.page);
        CompanionWindow* companion = dlg.Companion();
        ASSERT_NE(companion, nullptr);
        EXPECT_LE(companion->minimumSizeHint().width(), FreeSide(dlg)) << c.name;
        QWidget* page = companion->Page(static_cast<int>(c.page));
        EXPECT_LE(NeededWidth(page), FreeSide(dlg)) << c.name;
        // Asked for its natural size, a page stays within the free side too (the window
        // grows for it up to there rather than over the main window).
        EXPECT_LE(page->sizeHint().width(), FreeSide(dlg)) << c.name;
    }
    // 会話 beside 送信: the two halves together, 会話 keeping room for its fixed columns.
    dlg.ShowPage(Page::Conversation);
    dlg.ShowPageBeside(Page::Send);
    CompanionWindow* companion = dlg.Companion();
    EXPECT_LE(companion->minimumSizeHint().width(), FreeSide(dlg));
    companion->resize(FreeSide(dlg), 700);
    companion->ShowBeside(static_cast<int>(Page::Send));  // the split opened at that width
    companion->ShowPage(static_cast<int>(Page::Conversation));
    QWidget* conversation = companion->Page(static_cast<int>(Page::Conversation));
    EXPECT_LE(NeededWidth(conversation), companion->Split()->sizes().value(0));
}

}  // namespace
}  // namespace kavrel::test
