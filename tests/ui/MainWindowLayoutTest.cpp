// The main window: every control with its text and state, placed inside the window without
// covering another, in tab order; units, fonts, the About box and the title.

#include <openssl/crypto.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QtGlobal>
#include <set>
#include <string>
#include <utility>

#include "UiFixture.h"
#include "res/DialogTemplates.h"
#include "res/Strings.h"
#include "ui/AboutBox.h"
#include "ui/ControlIds.h"
#include "ui/DialogUnits.h"

namespace kavrel::test {
namespace {

struct Expected {
    int id;
    const char* className;
    const char* text;             // as shown
    bool enabledWithoutSettings;  // both channels start as servers
};

// Half-width katakana stay half-width; the button texts hold an ideographic space.
const Expected kControls[] = {
    {ids::kServer1, "QRadioButton", "ｻｰﾊﾞ", true},
    {ids::kClient1, "QRadioButton", "ｸﾗｲｱﾝﾄ", true},
    {ids::kPort1, "QLineEdit", "4000", true},
    {ids::kAddress1, "QLineEdit", "", false},
    {ids::kServer2, "QRadioButton", "ｻｰﾊﾞ", true},
    {ids::kClient2, "QRadioButton", "ｸﾗｲｱﾝﾄ", true},
    {ids::kPort2, "QLineEdit", "4001", true},
    {ids::kAddress2, "QLineEdit", "", false},
    {ids::kConnect, "QPushButton", "接\u3000続", true},
    {ids::kDisconnect, "QPushButton", "切\u3000断", false},
    {ids::kIconifyAtStart, "QCheckBox", "起動時アイコン化", true},
    {ids::kHexDisplay, "QCheckBox", "HEX表示", true},
    {ids::kLogSave, "QPushButton", "LOG保存", true},
    {ids::kLogClear, "QPushButton", "LOGクリア", true},
    {ids::kLogList, "QListWidget", "", true},
    {ids::kAutoConnect, "QCheckBox", "起動時自動接続", true},
    {ids::kAutoSave, "QCheckBox", "自動的にLOG保存", true},
};

// The texts of the controls without an id, one entry per control.
const std::pair<const char*, const char*> kUnnamedControls[] = {
    {"QLabel", "ﾎﾟｰﾄ番号"},
    {"QLabel", "ﾎﾟｰﾄ番号"},
    {"QLabel", "接続先ＩＰ"},
    {"QLabel", "接続先ＩＰ"},
    {"QGroupBox", "ＴＣＰ／ＩＰの設定(1)"},
    {"QGroupBox", "ＴＣＰ／ＩＰの設定(2)"},
};

TEST_F(UiTest, EveryControlShowsItsKindTextAndStartingState) {
    MainWindow& dlg = Open();
    for (const Expected& want : kControls) {
        SCOPED_TRACE(testing::Message() << "control " << want.id);
        QWidget* widget = dlg.Control(want.id);
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(widget->metaObject()->className(), want.className);
        EXPECT_EQ(ControlText(widget).toStdString(), want.text);
        EXPECT_EQ(widget->isEnabled(), want.enabledWithoutSettings);
        EXPECT_TRUE(widget->isVisible());
    }
    std::multiset<std::pair<std::string, std::string>> unnamed;
    for (const TemplateControls::Control& control : dlg.Controls().All()) {
        if (control.tmpl->id == res::kNoId) {
            unnamed.emplace(control.widget->metaObject()->className(),
                            ControlText(control.widget).toStdString());
            EXPECT_TRUE(control.widget->isVisible());
        }
    }
    EXPECT_EQ(unnamed, (std::multiset<std::pair<std::string, std::string>>(
                           std::begin(kUnnamedControls), std::end(kUnnamedControls))));
    EXPECT_EQ(dlg.Controls().All().size(), std::size(kControls) + std::size(kUnnamedControls));
}

// The group box of channel n, found by its title.
QWidget* GroupBoxOf(MainWindow& dlg, int channel) {
    const std::string title = "ＴＣＰ／ＩＰの設定(" + std::to_string(channel) + ")";
    for (const TemplateControls::Control& control : dlg.Controls().All()) {
        auto* box = qobject_cast<QGroupBox*>(control.widget);
        if (box != nullptr && box->title().toStdString() == title) return box;
    }
    return nullptr;
}

TEST_F(UiTest, ControlsLieInsideTheWindowAndDoNotCoverEachOther) {
    MainWindow& dlg = Open();
    const auto& all = dlg.Controls().All();
    const auto name = [](const TemplateControls::Control& c) {
        return std::to_string(c.tmpl->id) + " \"" + ControlText(c.widget).toStdString() + "\"";
    };
    QWidget* list = dlg.Control(ids::kLogList);
    for (const TemplateControls::Control& control : all) {
        QRect place = control.widget->geometry();
        // The list's height follows the size rule, checked at the end, not the template.
        if (control.widget == list) place.setHeight(1);
        EXPECT_TRUE(dlg.rect().contains(place)) << name(control);
    }
    // Controls never overlap, except that a group box frames the controls wholly inside it.
    // Sizes are rounded apart from places, so two controls that the template sets edge to
    // edge may share one row or column of pixels.
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            const QRect a = all[i].widget->geometry();
            const QRect b = all[j].widget->geometry();
            const bool group = qobject_cast<QGroupBox*>(all[i].widget) != nullptr ||
                               qobject_cast<QGroupBox*>(all[j].widget) != nullptr;
            const bool framed = group && (a.contains(b) || b.contains(a));
            const QRect shared = a.intersected(b);
            const bool touching = shared.width() <= 1 || shared.height() <= 1;
            EXPECT_TRUE(!a.intersects(b) || touching || framed)
                << name(all[i]) << " " << a.x() << "," << a.y() << " " << a.width() << "x"
                << a.height() << " and " << name(all[j]) << " " << b.x() << "," << b.y() << " "
                << b.width() << "x" << b.height();
            if (framed) {
                // The framed control lies above its box, which would take its clicks otherwise.
                const auto& [box, inner] =
                    a.contains(b) ? std::pair(all[i], all[j]) : std::pair(all[j], all[i]);
                EXPECT_GT(dlg.children().indexOf(inner.widget), dlg.children().indexOf(box.widget))
                    << name(inner) << " under " << name(box);
            }
        }
    }
    // Each channel's mode, port and address sit in that channel's box, channel 1 on top.
    for (int channel : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "channel " << channel);
        QWidget* box = GroupBoxOf(dlg, channel);
        ASSERT_NE(box, nullptr);
        for (int id : {ids::Server(channel), ids::Client(channel), ids::Port(channel),
                       ids::Address(channel)}) {
            EXPECT_TRUE(box->geometry().contains(dlg.Control(id)->geometry())) << id;
        }
    }
    EXPECT_LT(GroupBoxOf(dlg, 1)->geometry().bottom(), GroupBoxOf(dlg, 2)->geometry().top());
    // The list lies below everything else; its size follows the client area from the start.
    for (const TemplateControls::Control& control : all) {
        if (control.widget != list) {
            EXPECT_LT(control.widget->geometry().bottom(), list->geometry().top()) << name(control);
        }
    }
    EXPECT_EQ(list->width(), dlg.width() - 11);
}

// The newest line is whole in the window at the default size and at any size the user
// gives it: the list's bottom edge lies inside the client area, and once the list is
// scrolled to its end, its last row lies inside the list's viewport.
TEST_F(UiTest, TheListAndItsNewestLineFitTheWindowAtEverySize) {
    MainWindow& dlg = Open();
    for (int i = 0; i < 120; ++i) dlg.Store().AddLogLine("line " + std::to_string(i));
    const QSize defaultSize = dlg.size();
    const QSize sizes[] = {defaultSize, QSize(700, 640), QSize(420, 300), defaultSize + QSize(0, 1),
                           defaultSize};
    for (const QSize& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        dlg.resize(size);
        ASSERT_TRUE(SpinUntil([&] { return dlg.size() == size; }));
        QListWidget* list = dlg.LogList();
        const QRect place = list->geometry();
        EXPECT_TRUE(dlg.rect().contains(place))
            << "list bottom " << place.bottom() << ", client bottom " << dlg.rect().bottom();
        EXPECT_EQ(place.width(), size.width() - 11);
        // The list grows and shrinks with the window, below the controls.
        EXPECT_GT(place.height(), size.height() / 4);
        list->scrollToBottom();
        QCoreApplication::processEvents();
        QListWidgetItem* newest = list->item(list->count() - 1);
        ASSERT_NE(newest, nullptr);
        EXPECT_EQ(newest->text().toStdString(), "line 119");
        // Rows are wider than the list (it never scrolls sideways): only heights count.
        const QRect row = list->visualItemRect(newest);
        EXPECT_TRUE(row.top() >= 0 && row.bottom() <= list->viewport()->rect().bottom())
            << "newest row " << row.top() << ".." << row.bottom() << ", viewport height "
            << list->viewport()->height();
        EXPECT_LE(list->viewport()->mapTo(&dlg, row.bottomLeft()).y(), dlg.rect().bottom());
    }
}

// The room a control gives its text, in pixels: what is left beside a check box's or radio
// button's indicator, inside a push button's margins, a label's contents, or a group box's
// frame beside its title.
int TextRoom(QWidget* widget) {
    QStyle* style = widget->style();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        QStyle::SubElement element = QStyle::SE_PushButtonContents;
        if (qobject_cast<QCheckBox*>(widget)) element = QStyle::SE_CheckBoxContents;
        if (qobject_cast<QRadioButton*>(widget)) element = QStyle::SE_RadioButtonContents;
        return style->subElementRect(element, &option, button).width();
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->contentsRect().width();
    if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        const QRect label =
            style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
        return group->width() - label.left();
    }
    return widget->width();
}

// Every control's text fits its control, measured in the font the control really uses
// (the template asks for "ＭＳ Ｐゴシック"; the Japanese fonts the package depends on
// stand in for it).
TEST_F(UiTest, EveryControlTextFitsItsControl) {
    MainWindow& dlg = Open();
    AboutBox about(&dlg);
    std::vector<QWidget*> widgets;
    for (const TemplateControls::Control& control : dlg.Controls().All()) {
        widgets.push_back(control.widget);
    }
    for (QWidget* widget : about.findChildren<QWidget*>()) widgets.push_back(widget);
    for (QWidget* widget : widgets) {
        const QString text = ControlText(widget).remove(QLatin1Char('&'));
        if (text.isEmpty() || qobject_cast<QLineEdit*>(widget)) continue;
        const int needed = QFontMetrics(widget->font()).horizontalAdvance(text);
        EXPECT_LE(needed, TextRoom(widget))
            << "\"" << text.toStdString() << "\" in "
            << QFontInfo(widget->font()).family().toStdString() << " needs " << needed
            << " px of a " << widget->width() << " px control";
    }
}

TEST_F(UiTest, TabVisitsTheControlsInTemplateOrder) {
    MainWindow& dlg = Open();
    // A channel's radio pair is one stop; texts, boxes and the list are no stop at all.
    QWidget* focus = dlg.Control(ids::kServer1);
    for (int id : {ids::kClient1, ids::kPort1, ids::kAddress1, ids::kConnect, ids::kDisconnect,
                   ids::kIconifyAtStart, ids::kHexDisplay, ids::kLogSave, ids::kLogClear}) {
        focus = focus->nextInFocusChain();
        while (focus->focusPolicy() == Qt::NoFocus) focus = focus->nextInFocusChain();
        EXPECT_EQ(focus, dlg.Control(id)) << "after the previous stop comes " << id;
    }
    EXPECT_FALSE(dlg.Control(ids::kLogList)->focusPolicy() & Qt::TabFocus);
    for (const TemplateControls::Control& control : dlg.Controls().All()) {
        if (control.tmpl->id == res::kNoId) {
            EXPECT_EQ(control.widget->focusPolicy(), Qt::NoFocus);
        }
    }
}

TEST_F(UiTest, DialogUnitsFollowTheFontMetricsAndRound) {
    const DialogUnits units(7, 15);
    EXPECT_EQ(units.X(4), 7);
    EXPECT_EQ(units.Y(8), 15);
    EXPECT_EQ(units.X(266), 466);  // 465.5 rounds up
    EXPECT_EQ(units.Y(261), 489);  // 489.375
    EXPECT_EQ(units.X(-2), -4);    // -3.5 rounds away from zero

    MainWindow& dlg = Open();
    EXPECT_GT(dlg.Units().BaseX(), 0);
    EXPECT_GT(dlg.Units().BaseY(), 0);
    // The client area is the template's size.
    EXPECT_EQ(dlg.size(), QSize(dlg.Units().X(266), dlg.Units().Y(261)));
}

TEST_F(UiTest, FontsAreJapaneseAndTheListIsPlain) {
    MainWindow& dlg = Open();
    const QString dialogFamily = QFontInfo(dlg.font()).family();
    const QString logFamily = QFontInfo(dlg.LogList()->font()).family();
    EXPECT_TRUE(dialogFamily.contains(QStringLiteral("Gothic")) ||
                dialogFamily.contains(QStringLiteral("ゴシック")))
        << dialogFamily.toStdString();
    EXPECT_TRUE(logFamily.contains(QStringLiteral("Mincho")) ||
                logFamily.contains(QStringLiteral("明朝")))
        << logFamily.toStdString();
    EXPECT_EQ(QFontInfo(dlg.LogList()->font()).pointSize(), 9);

    QListWidget* list = dlg.LogList();
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(list->isSortingEnabled());
    EXPECT_EQ(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    for (int id : {1004, 1008, 1006, 1007}) {
        auto* button = Get<QPushButton>(id);
        EXPECT_FALSE(button->isDefault() || button->autoDefault()) << id;
    }
}

TEST_F(UiTest, AboutBoxAndMenuTextComeFromTheResources) {
    EXPECT_EQ(std::string(res::LoadString(res::kAboutMenuString)),
              Decode("\x4b\x61\x76\x72\x65\x6c\x20\x82\xcc\xca\xde\xb0\xbc\xde\xae\xdd\x8f\xee\x95"
                     "\xf1\x28\x26\x41\x29\x2e\x2e\x2e"));
    EXPECT_STREQ(res::LoadString(999), "");

    Open();
    AboutBox about(dlg_);
    EXPECT_EQ(
        about.windowTitle().toStdString(),
        Decode("\x4b\x61\x76\x72\x65\x6c\x82\xcc\xca\xde\xb0\xbc\xde\xae\xdd\x8f\xee\x95\xf1"));
    const DialogUnits units(about.font());
    EXPECT_EQ(about.size(), QSize(units.X(235), units.Y(55)));
    EXPECT_EQ(about.minimumSize(), about.maximumSize());  // a modal frame does not size

    // One line names the program and the build's version, one the Qt it runs on, one the
    // TLS library it runs on, whole.
    const QList<QLabel*> labels = about.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 3);
    QLabel* qtLine =
        about.findChild<QLabel*>(QStringLiteral("control%1").arg(res::kAboutQtVersion));
    ASSERT_NE(qtLine, nullptr);
    QLabel* tlsLine =
        about.findChild<QLabel*>(QStringLiteral("control%1").arg(res::kAboutTlsVersion));
    ASSERT_NE(tlsLine, nullptr);
    EXPECT_EQ(tlsLine->text(), QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)));
    EXPECT_TRUE(tlsLine->text().startsWith(QStringLiteral("OpenSSL 3")))
        << tlsLine->text().toStdString();
    QLabel* versionLine = nullptr;
    for (QLabel* label : labels) {
        if (label != qtLine && label != tlsLine) versionLine = label;
    }
    ASSERT_NE(versionLine, nullptr);
    const QString prefix = QString::fromStdString(Decode("Kavrel \xca\xde\xb0\xbc\xde\xae\xdd "));
    const QString line = versionLine->text();
    EXPECT_TRUE(
        line.startsWith(prefix) &&
        QRegularExpression("^[0-9]+\\.[0-9]+\\.[0-9]+$").match(line.mid(prefix.size())).hasMatch())
        << line.toStdString();
    EXPECT_EQ(qtLine->text(), QString::fromStdString(Decode("Qt \xca\xde\xb0\xbc\xde\xae\xdd ")) +
                                  QString::fromLatin1(qVersion()));
    for (QLabel* label : labels) {
        EXPECT_TRUE(about.rect().contains(label->geometry()));
        EXPECT_LE(label->sizeHint().width(), label->width());
    }
}

// OK is the default button: Enter closes the box, as Esc and a click on OK do.
TEST_F(UiTest, AboutBoxClosesWithEnterThroughItsDefaultOkButton) {
    Open();
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(testing::Message() << "key " << key);
        AboutBox about(dlg_);
        const QList<QPushButton*> inside = about.findChildren<QPushButton*>();
        ASSERT_EQ(inside.size(), 1);
        EXPECT_EQ(inside[0]->text(), QStringLiteral("OK"));
        EXPECT_TRUE(inside[0]->isDefault());
        EXPECT_TRUE(about.rect().contains(inside[0]->geometry()));
        about.show();
        ASSERT_TRUE(SpinUntil([&] { return about.isVisible(); }));
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget()
                                                                : static_cast<QWidget*>(&about),
                                    &press);
        EXPECT_FALSE(about.isVisible());
        EXPECT_EQ(about.result(), key == Qt::Key_Escape ? QDialog::Rejected : QDialog::Accepted);
    }
    AboutBox about(dlg_);
    about.show();
    about.findChildren<QPushButton*>()[0]->click();
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

TEST_F(UiTest, TitleCarriesTheSuffixAndIsCutAtACharacterBoundary) {
    info_.suffix = "2";
    MainWindow& dlg = Open();
    const std::string title = "TCP/IP-TCP/IP\x92\x86\x8c\x70\x8b\x40(2)";
    EXPECT_EQ(dlg.Title(), title);
    EXPECT_EQ(dlg.windowTitle().toStdString(), Decode(title));

    // 20 bytes come before the suffix, so the 118th double-byte character of the suffix
    // would straddle byte 255: it is left out whole.
    const std::string prefix = "TCP/IP-TCP/IP\x92\x86\x8c\x70\x8b\x40(";
    std::string longSuffix;
    for (int i = 0; i < 200; ++i) longSuffix += "\x82\xa0";  // あ
    const std::string cut = MainWindow::MakeTitle(longSuffix);
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_EQ(cut, (prefix + longSuffix).substr(0, 254));
    EXPECT_EQ(MainWindow::MakeTitle(std::string(300, 'x')).size(), 255u);
}

// 「TLS」 shows over the port of a channel with TLS=1 only, without covering a control.
TEST_F(UiTest, ATlsChannelShowsItsMarkBesideThePort) {
    WriteSettingsText("[TCPIP1]\r\nSRV_CLI=SRV\r\nTLS=1\r\n[TCPIP2]\r\nSRV_CLI=CLI\r\nTLS=0\r\n");
    MainWindow& dlg = Open();
    ASSERT_NE(dlg.TlsMark(1), nullptr);
    EXPECT_TRUE(dlg.TlsMark(1)->isVisible());
    EXPECT_FALSE(dlg.TlsMark(2)->isVisible());
    EXPECT_EQ(dlg.TlsMark(1)->text(), QStringLiteral("TLS"));
    const QRect mark = dlg.TlsMark(1)->geometry();
    EXPECT_TRUE(dlg.rect().contains(mark));
    EXPECT_LE(dlg.TlsMark(1)->sizeHint().width(), mark.width());
    for (const TemplateControls::Control& control : dlg.Controls().All()) {
        if (qobject_cast<QGroupBox*>(control.widget) != nullptr) continue;
        EXPECT_FALSE(control.widget->geometry().intersects(mark)) << control.tmpl->id;
    }
    const QRect port = Get<QLineEdit>(1017)->geometry();
    EXPECT_LT(mark.bottom(), port.top() + 1);
    EXPECT_LT(std::abs(mark.center().x() - port.center().x()), port.width());
}

}  // namespace
}  // namespace kavrel::test
