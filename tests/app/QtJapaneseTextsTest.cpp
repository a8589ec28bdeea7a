#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>

#include "app/QtJapaneseTexts.h"
#include "support/TempFolder.h"
#include "ui/QtDialogPrompter.h"

namespace kavrel {
namespace {

// The one application of this test program; never destroyed, like the window tests' one.
void EnsureApplication() {
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
}

QString YesText() {
    return QCoreApplication::translate("QPlatformTheme", "&Yes");
}

TEST(QtJapaneseTexts, MissingTranslationInstallsNothing) {
    EnsureApplication();
    test::TempFolder empty;
    QTranslator translator;
    EXPECT_FALSE(InstallQtJapaneseTexts(translator, QString::fromStdString(empty.Path())));
    EXPECT_EQ(YesText(), QStringLiteral("&Yes"));
}

// The exit question's standard buttons come out in Japanese once the translation that
// setup installs is loaded.
TEST(QtJapaneseTexts, ExitQuestionButtonsAreJapanese) {
    EnsureApplication();
    QTranslator translator;
    ASSERT_TRUE(InstallQtJapaneseTexts(translator, QtTranslationsFolder()))
        << QtTranslationsFolder().toStdString();
    EXPECT_TRUE(YesText().startsWith(QStringLiteral("はい"))) << YesText().toStdString();

    QStringList texts;
    QTimer::singleShot(0, [&texts] {
        QMessageBox* box = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<QMessageBox*>(widget); found && found->isVisible()) {
                box = found;
            }
        }
        if (box == nullptr) {
            ADD_FAILURE() << "no box shown";
            return;
        }
        for (QMessageBox::StandardButton which :
             {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}) {
            QAbstractButton* button = box->button(which);
            texts << (button ? button->text() : QString());
        }
        box->button(QMessageBox::Cancel)->click();
    });
    QtDialogPrompter prompter;
    EXPECT_EQ(prompter.AskExit(nullptr, "Kavrel", "?"), DialogPrompter::ExitAnswer::Cancel);
    QCoreApplication::removeTranslator(&translator);

    ASSERT_EQ(texts.size(), 3);
    EXPECT_TRUE(texts[0].startsWith(QStringLiteral("はい"))) << texts[0].toStdString();
    EXPECT_TRUE(texts[1].startsWith(QStringLiteral("いいえ"))) << texts[1].toStdString();
    EXPECT_TRUE(texts[2].startsWith(QStringLiteral("キャンセル"))) << texts[2].toStdString();
}

// The save dialog of LOG保存 shows 保存 and キャンセル.
TEST(QtJapaneseTexts, SaveDialogButtonsAreJapanese) {
    EnsureApplication();
    QTranslator translator;
    ASSERT_TRUE(InstallQtJapaneseTexts(translator, QtTranslationsFolder()));

    QStringList texts;
    QTimer::singleShot(0, [&texts] {
        QFileDialog* dialog = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible()) {
                dialog = found;
            }
        }
        if (dialog == nullptr) {
            ADD_FAILURE() << "no dialog shown";
            return;
        }
        if (auto* buttons = dialog->findChild<QDialogButtonBox*>()) {
            for (QDialogButtonBox::StandardButton which :
                 {QDialogButtonBox::Save, QDialogButtonBox::Cancel}) {
                QPushButton* button = buttons->button(which);
                texts << (button ? button->text() : QString());
            }
        }
        dialog->reject();
    });
    QtDialogPrompter prompter;
    EXPECT_FALSE(prompter.GetSaveFileName(nullptr).has_value());
    QCoreApplication::removeTranslator(&translator);

    ASSERT_EQ(texts.size(), 2);
    EXPECT_TRUE(texts[0].startsWith(QStringLiteral("保存"))) << texts[0].toStdString();
    EXPECT_TRUE(texts[1].startsWith(QStringLiteral("キャンセル"))) << texts[1].toStdString();
}

}  // namespace
}  // namespace kavrel
