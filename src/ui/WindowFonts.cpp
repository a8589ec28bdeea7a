#include "ui/WindowFonts.h"

#include "res/DialogTemplates.h"
#include "ui/DialogUnits.h"

namespace kavrel {

QFont LogLineFont() {
    QFont font;
    font.setFamilies({QStringLiteral("ＭＳ 明朝"), QStringLiteral("IPAMincho"),
                      QStringLiteral("IPAexMincho"), QStringLiteral("IPAPMincho")});
    font.setPointSize(9);
    return font;
}

QFont TemplateUiFont() {
    const res::DialogTemplate& tmpl = res::MainDialogTemplate();
    return DialogUnits::TemplateFont(tmpl.fontFace, tmpl.fontPoints);
}

}  // namespace kavrel
