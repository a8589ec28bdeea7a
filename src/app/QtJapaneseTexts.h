#pragma once
// Qt's own texts (the standard buttons of the boxes, the file dialog) in Japanese, to match
// the window, whatever the user's locale.

class QString;
class QTranslator;

namespace kavrel {

// Loads Qt's Japanese translation ("qtbase_ja.qm") from `folder` into `translator` and
// installs it in the application, which must exist; `translator` must outlive the use.
// False, with nothing installed, when the translation is missing: Qt then keeps its own
// English texts.
bool InstallQtJapaneseTexts(QTranslator& translator, const QString& folder);

// Qt's translations folder, where the system keeps that file.
QString QtTranslationsFolder();

// Japanese numbers, sizes and dates in Qt's own widgets (the file dialog's among them),
// whatever the user's locale.
void UseJapaneseLocale();

}  // namespace kavrel
