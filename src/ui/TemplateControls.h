#pragma once
// The controls of a dialog template, created as children of a window in template order:
// tab order and stacking follow the template (the first control lies on top).
// Owned by the parent window (Qt parent-child); window's thread.

#include <QWidget>
#include <map>
#include <vector>

#include "res/DialogTemplates.h"
#include "ui/DialogUnits.h"

namespace kavrel {

class TemplateControls {
  public:
    struct Control {
        const res::ControlTemplate* tmpl;
        QWidget* widget;
    };

    TemplateControls() = default;
    // Creates every control of `dialog` in `parent` at its place in pixels.
    TemplateControls(QWidget* parent, const res::DialogTemplate& dialog, const DialogUnits& units);

    // The control with `id`, or nullptr (also for controls without an id).
    QWidget* Find(int id) const;
    template <typename T>
    T* Get(int id) const {
        return qobject_cast<T*>(Find(id));
    }
    // Every control in template order.
    const std::vector<Control>& All() const { return all_; }

  private:
    std::vector<Control> all_;
    std::map<int, QWidget*> byId_;
};

}  // namespace kavrel
