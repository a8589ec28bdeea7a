#pragma once
// The fonts the windows share, so that the main window's list and the companion's pages read
// in one family: the log's lines (the main list, 会話's rows) in the template's fixed-pitch
// Mincho, and the pages' controls in the main window's template font.
//
// Thread: the Qt GUI thread only.

#include <QFont>
#include <QStringList>

namespace kavrel {

// The log lines' font: ＭＳ 明朝 where it is installed, else IPA's fixed-pitch Mincho, 9 points.
QFont LogLineFont();

// The main window template's font (its face, else IPA's Gothic), at its size.
QFont TemplateUiFont();

}  // namespace kavrel
