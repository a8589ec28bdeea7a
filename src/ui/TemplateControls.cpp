#include "ui/TemplateControls.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include "ui/DigitsOnlyFilter.h"

namespace kavrel {
namespace {

QWidget* Create(QWidget* parent, const res::ControlTemplate& spec, QObject* digitsFilter) {
    const QString text = QString::fromUtf8(spec.text);
    switch (spec.kind) {
        case res::ControlKind::RadioButton:
            return new QRadioButton(text, parent);
        case res::ControlKind::CheckBox:
            return new QCheckBox(text, parent);
        case res::ControlKind::PushButton: {
            auto* button = new QPushButton(text, parent);
            // No button is a default button, so Enter never presses one.
            button->setAutoDefault(false);
            button->setDefault(false);
            return button;
        }
        case res::ControlKind::Edit: {
            auto* edit = new QLineEdit(text, parent);
            edit->setFrame((spec.styles & res::kBorder) != 0);
            if (spec.styles & res::kDigitsOnly) edit->installEventFilter(digitsFilter);
            return edit;
        }
        case res::ControlKind::Static: {
            auto* label = new QLabel(text, parent);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return label;
        }
        case res::ControlKind::GroupBox:
            return new QGroupBox(text, parent);
        case res::ControlKind::ListBox: {
            auto* list = new QListWidget(parent);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSortingEnabled(false);
            list->setUniformItemSizes(true);
            list->setTextElideMode(Qt::ElideNone);
            list->setWordWrap(false);
            list->setFrameShape((spec.styles & res::kBorder) ? QFrame::StyledPanel
                                                             : QFrame::NoFrame);
            // The list's horizontal extent stays 0: long lines are clipped, never scrolled.
            list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            list->setVerticalScrollBarPolicy(
                (spec.styles & res::kVScroll) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
            return list;
        }
    }
    return new QWidget(parent);
}

Qt::FocusPolicy FocusPolicyOf(const res::ControlTemplate& spec) {
    switch (spec.kind) {
        case res::ControlKind::Static:
        case res::ControlKind::GroupBox:
            return Qt::NoFocus;
        case res::ControlKind::RadioButton:
            // A group's buttons are reached by tab as one stop and by arrows within.
            return Qt::StrongFocus;
        default:
            return (spec.styles & res::kTabStop) ? Qt::StrongFocus : Qt::ClickFocus;
    }
}

}  // namespace

TemplateControls::TemplateControls(QWidget* parent, const res::DialogTemplate& dialog,
                                   const DialogUnits& units) {
    auto* digitsFilter = new DigitsOnlyFilter(parent);
    all_.reserve(dialog.controls.size());
    for (const res::ControlTemplate& spec : dialog.controls) {
        QWidget* widget = Create(parent, spec, digitsFilter);
        widget->setGeometry(units.Rect(spec.x, spec.y, spec.width, spec.height));
        widget->setFocusPolicy(FocusPolicyOf(spec));
        if (spec.id != res::kNoId) {
            widget->setObjectName(QStringLiteral("control%1").arg(spec.id));
            byId_[spec.id] = widget;
        }
        all_.push_back({&spec, widget});
    }
    // Qt stacks later siblings on top; the template wants the first control on top, so a
    // group box never covers the buttons drawn inside it.
    for (const Control& control : all_) control.widget->lower();
}

QWidget* TemplateControls::Find(int id) const {
    const auto found = byId_.find(id);
    return found == byId_.end() ? nullptr : found->second;
}

}  // namespace kavrel
