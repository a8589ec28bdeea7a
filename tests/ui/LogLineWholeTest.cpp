// The whole log line on demand: the list shows a line's first 256 bytes, its tooltip the
// whole shown text, and a double click or Ctrl+C copies the line whole, as the history
// keeps it.

#include <QClipboard>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <string>

#include "UiFixture.h"
#include "platform/Cp932.h"

namespace kavrel::test {
namespace {

// A line longer than the list shows, each one told apart by `n` at its start and its end.
std::string LongLine(int n) {
    // "サーバとクライアントが1つずつ必要です。" and a long tail of data.
    return Utf8ToCp932("*ER* 1=SERVER         (4000 )" + std::to_string(n) +
                       " サーバとクライアントが1つずつ必要です。") +
           std::string(300, 'x') + "end " + std::to_string(n);
}

void DoubleClick(QListWidget* list, const QPoint& at) {
    QWidget* viewport = list->viewport();
    const QPointF global = viewport->mapToGlobal(QPointF(at));
    const QEvent::Type steps[] = {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                  QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease};
    for (QEvent::Type type : steps) {
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(at), global, Qt::LeftButton, held, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &event);
    }
}

QString Clipboard() {
    return QGuiApplication::clipboard()->text();
}

TEST_F(UiTest, TooltipShowsTheShownTextAndCopyTakesTheWholeLine) {
    MainWindow& dlg = Open();
    for (int n = 0; n < 3; ++n) dlg.Store().AddLogLine(LongLine(n));
    QListWidget* list = dlg.LogList();
    ASSERT_EQ(list->count(), 3);
    QListWidgetItem* first = list->item(0);
    EXPECT_EQ(first->text().toStdString(), Decode(LongLine(0).substr(0, 256)));

    const QRect row = list->visualItemRect(first);
    QHelpEvent help(QEvent::ToolTip, row.center(), list->viewport()->mapToGlobal(row.center()));
    QCoreApplication::sendEvent(list->viewport(), &help);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), first->text());
    QToolTip::hideText();

    QGuiApplication::clipboard()->clear();
    DoubleClick(list, row.center());
    EXPECT_EQ(Clipboard().toStdString(), Decode(LongLine(0)));

    // Ctrl+C (the system's copy keys) copies the current row.
    list->setCurrentRow(2);
    list->setFocus();
    QGuiApplication::clipboard()->clear();
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(copy.matches(QKeySequence::Copy));
    QCoreApplication::sendEvent(list, &copy);
    EXPECT_EQ(Clipboard().toStdString(), Decode(LongLine(2)));
}

// Rows stay matched with the history's lines once old lines fall out of both, also while
// the list has not yet followed the newest lines.
TEST_F(UiTest, CopyFindsTheRowsLineAfterOldLinesFellOut) {
    MainWindow& dlg = Open();
    for (int n = 0; n < 205; ++n) dlg.Store().AddLogLine(LongLine(n));
    QListWidget* list = dlg.LogList();
    ASSERT_EQ(list->count(), 200);
    // Lines 205 to 207 come; the list still shows 5 to 204 until it follows.
    for (int n = 205; n < 208; ++n) dlg.Store().AddLogLine(LongLine(n));
    const struct {
        int row;
        int line;
        bool whole;  // line 5 has left the history: the row gives what it shows
    } cases[] = {{0, 5, false}, {3, 8, true}, {199, 204, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row);
        QGuiApplication::clipboard()->clear();
        list->scrollToItem(list->item(c.row));
        DoubleClick(list, list->visualItemRect(list->item(c.row)).center());
        const std::string line = LongLine(c.line);
        EXPECT_EQ(Clipboard().toStdString(), Decode(c.whole ? line : line.substr(0, 256)));
    }
}

}  // namespace
}  // namespace kavrel::test
