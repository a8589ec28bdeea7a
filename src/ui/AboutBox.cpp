#include "ui/AboutBox.h"

#include "res/DialogTemplates.h"
#include "ui/DialogUnits.h"
#include "ui/TemplateControls.h"

namespace kavrel {

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
    const res::DialogTemplate& tmpl = res::AboutDialogTemplate();
    const QFont font = DialogUnits::TemplateFont(tmpl.fontFace, tmpl.fontPoints);
    setFont(font);
    const DialogUnits units(font);
    setWindowTitle(QString::fromUtf8(tmpl.caption));
    // Caption, system menu and a modal frame: neither sizable nor minimizable.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    TemplateControls controls(this, tmpl, units);
    setFixedSize(units.X(tmpl.width), units.Y(tmpl.height));
}

}  // namespace kavrel
