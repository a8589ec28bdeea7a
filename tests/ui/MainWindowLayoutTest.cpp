// The main window as its template describes it: every control, its text, place and state.

#include <QCheckBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>

#include "UiFixture.h"
#include "res/DialogTemplates.h"
#include "res/Strings.h"
#include "ui/AboutDlg.h"
#include "ui/DialogUnits.h"

namespace kavrel::test {
namespace {

struct Expected {
    int id;  // -1 for controls without one
    const char* className;
    const char* cp932Text;
    int x, y, w, h;
    bool enabledWithoutSettings;  // both channels start as servers
};

// Texts as the program's code page holds them: half-width katakana, U+3000 in the buttons.
const Expected kControls[] = {
    {1012, "QRadioButton", "\xbb\xb0\xca\xde", 8, 13, 28, 13, true},
    {1013, "QRadioButton", "\xb8\xd7\xb2\xb1\xdd\xc4", 41, 13, 34, 13, true},
    {1017, "QLineEdit", "4000", 112, 12, 42, 14, true},
    {1018, "QLineEdit", "", 189, 12, 70, 14, false},
    {-1, "QLabel", "\xce\xdf\xb0\xc4\x94\xd4\x8d\x86", 82, 15, 30, 10, true},
    {-1, "QLabel", "\x90\xda\x91\xb1\x90\xe6\x82\x68\x82\x6f", 158, 15, 30, 10, true},
    {-1, "QGroupBox",
     "\x82\x73\x82\x62\x82\x6f\x81\x5e\x82\x68\x82\x6f\x82\xcc\x90\xdd\x92\xe8\x28\x31\x29", 3, 1,
     259, 28, true},
    {1004, "QPushButton", "\x90\xda\x81\x40\x91\xb1", 4, 75, 41, 15, true},
    {1008, "QPushButton", "\x90\xd8\x81\x40\x92\x66", 48, 75, 41, 15, false},
    {1000, "QCheckBox", "\x8b\x4e\x93\xae\x8e\x9e\x83\x41\x83\x43\x83\x52\x83\x93\x89\xbb", 77, 62,
     62, 12, true},
    {1022, "QCheckBox", "\x48\x45\x58\x95\x5c\x8e\xa6", 221, 63, 37, 11, true},
    {1006, "QPushButton", "\x4c\x4f\x47\x95\xdb\x91\xb6", 175, 75, 41, 15, true},
    {1007, "QPushButton", "\x4c\x4f\x47\x83\x4e\x83\x8a\x83\x41", 218, 75, 41, 15, true},
    {1014, "QListWidget", "", 3, 93, 258, 165, true},
    {1015, "QRadioButton", "\xbb\xb0\xca\xde", 8, 44, 28, 13, true},
    {1016, "QRadioButton", "\xb8\xd7\xb2\xb1\xdd\xc4", 41, 44, 34, 13, true},
    {1019, "QLineEdit", "4001", 112, 42, 42, 14, true},
    {1020, "QLineEdit", "", 189, 42, 70, 14, false},
    {-1, "QLabel", "\xce\xdf\xb0\xc4\x94\xd4\x8d\x86", 82, 46, 30, 10, true},
    {-1, "QLabel", "\x90\xda\x91\xb1\x90\xe6\x82\x68\x82\x6f", 158, 46, 30, 10, true},
    {-1, "QGroupBox",
     "\x82\x73\x82\x62\x82\x6f\x81\x5e\x82\x68\x82\x6f\x82\xcc\x90\xdd\x92\xe8\x28\x32\x29", 3, 32,
     259, 28, true},
    {1009, "QCheckBox", "\x8b\x4e\x93\xae\x8e\x9e\x8e\xa9\x93\xae\x90\xda\x91\xb1", 5, 63, 62, 12,
     true},
    {1005, "QCheckBox", "\x8e\xa9\x93\xae\x93\x49\x82\xc9\x4c\x4f\x47\x95\xdb\x91\xb6", 149, 63, 62,
     11, true},
};

TEST_F(UiTest, EveryTemplateControlExistsInOrderWithTextPlaceAndState) {
    KavrelDlg& dlg = Open();
    const auto& all = dlg.Controls().All();
    ASSERT_EQ(all.size(), std::size(kControls));
    const DialogUnits& units = dlg.Units();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Expected& want = kControls[i];
        SCOPED_TRACE(testing::Message() << "control #" << i << " id " << want.id);
        QWidget* widget = all[i].widget;
        EXPECT_EQ(all[i].tmpl->id, want.id);
        if (want.id != -1) {
            EXPECT_EQ(dlg.Control(want.id), widget);
        }
        EXPECT_STREQ(widget->metaObject()->className(), want.className);
        EXPECT_EQ(ControlText(widget).toStdString(), Decode(want.cp932Text));
        const QRect place(units.X(want.x), units.Y(want.y), units.X(want.w), units.Y(want.h));
        if (want.id == 1014) {
            // The list keeps its place; its size follows the client area from the start.
            EXPECT_EQ(widget->pos(), place.topLeft());
            EXPECT_EQ(widget->size(), dlg.size() - QSize(11, 128));
        } else {
            EXPECT_EQ(widget->geometry(), place);
        }
        EXPECT_EQ(widget->isEnabled(), want.enabledWithoutSettings);
        EXPECT_TRUE(widget->isVisible());
    }
    // Tab order follows the template among the controls that take the focus by tab.
    QWidget* focus = dlg.Control(1012);
    for (int id : {1013, 1017, 1018, 1004, 1008, 1000, 1022, 1006, 1007}) {
        focus = focus->nextInFocusChain();
        while (focus->focusPolicy() == Qt::NoFocus) focus = focus->nextInFocusChain();
        EXPECT_EQ(focus, dlg.Control(id)) << "after the previous stop comes " << id;
    }
}

TEST_F(UiTest, DialogUnitsFollowTheFontMetricsAndRound) {
    const DialogUnits units(7, 15);
    EXPECT_EQ(units.X(4), 7);
    EXPECT_EQ(units.Y(8), 15);
    EXPECT_EQ(units.X(266), 466);  // 465.5 rounds up
    EXPECT_EQ(units.Y(261), 489);  // 489.375
    EXPECT_EQ(units.X(-2), -4);    // -3.5 rounds away from zero

    KavrelDlg& dlg = Open();
    EXPECT_GT(dlg.Units().BaseX(), 0);
    EXPECT_GT(dlg.Units().BaseY(), 0);
    // The client area is the template's size.
    EXPECT_EQ(dlg.size(), QSize(dlg.Units().X(266), dlg.Units().Y(261)));
}

TEST_F(UiTest, FontsAreJapaneseAndTheListIsPlain) {
    KavrelDlg& dlg = Open();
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
    AboutDlg about(dlg_.get());
    EXPECT_EQ(
        about.windowTitle().toStdString(),
        Decode("\x4b\x61\x76\x72\x65\x6c\x82\xcc\xca\xde\xb0\xbc\xde\xae\xdd\x8f\xee\x95\xf1"));
    const DialogUnits units(about.font());
    EXPECT_EQ(about.size(), QSize(units.X(235), units.Y(55)));
    EXPECT_EQ(about.minimumSize(), about.maximumSize());  // a modal frame does not size

    // One line names the program and the build's version, whole.
    const QList<QLabel*> labels = about.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    const QString prefix = QString::fromStdString(Decode("Kavrel \xca\xde\xb0\xbc\xde\xae\xdd "));
    const QString line = labels[0]->text();
    EXPECT_TRUE(
        line.startsWith(prefix) &&
        QRegularExpression("^[0-9]+\\.[0-9]+\\.[0-9]+$").match(line.mid(prefix.size())).hasMatch())
        << line.toStdString();
    EXPECT_TRUE(about.rect().contains(labels[0]->geometry()));
    EXPECT_LE(labels[0]->sizeHint().width(), labels[0]->width());
}

TEST_F(UiTest, TitleCarriesTheSuffixAndIsCutAtACharacterBoundary) {
    info_.suffix = "2";
    KavrelDlg& dlg = Open();
    const std::string title = "TCP/IP-TCP/IP\x92\x86\x8c\x70\x8b\x40(2)";
    EXPECT_EQ(dlg.Title(), title);
    EXPECT_EQ(dlg.windowTitle().toStdString(), Decode(title));

    // 20 bytes come before the suffix, so the 118th double-byte character of the suffix
    // would straddle byte 255: it is left out whole.
    const std::string prefix = "TCP/IP-TCP/IP\x92\x86\x8c\x70\x8b\x40(";
    std::string longSuffix;
    for (int i = 0; i < 200; ++i) longSuffix += "\x82\xa0";  // あ
    const std::string cut = KavrelDlg::MakeTitle(longSuffix);
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_EQ(cut, (prefix + longSuffix).substr(0, 254));
    EXPECT_EQ(KavrelDlg::MakeTitle(std::string(300, 'x')).size(), 255u);
}

}  // namespace
}  // namespace kavrel::test
