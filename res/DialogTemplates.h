#pragma once
// The dialog templates of the program as data: the window builds its controls from these
// tables, so positions, sizes, texts and styles live in one place. Immutable; any thread.

#include <cstddef>
#include <span>

namespace kavrel::res {

constexpr int kAboutDialog = 100;
constexpr int kMainDialog = 102;
// Controls without an id (static texts, group boxes).
constexpr int kNoId = -1;
// The About box's OK button (the dialog's usual OK id) and its line with Qt's version,
// which the box completes with the version it runs on.
constexpr int kAboutOk = 1;
constexpr int kAboutQtVersion = 1100;
// The About box's line naming the TLS library, which the box fills in.
constexpr int kAboutTlsVersion = 1101;

enum class ControlKind { RadioButton, CheckBox, PushButton, Edit, Static, GroupBox, ListBox };

// Style bits of a control.
enum ControlStyle : unsigned {
    kGroupStart = 1u << 0,
    kTabStop = 1u << 1,
    kDigitsOnly = 1u << 2,
    kBorder = 1u << 3,
    kAutoHScroll = 1u << 4,  // an edit scrolls sideways as text is typed
    kVScroll = 1u << 5,
    kHScroll = 1u << 6,
    kNotify = 1u << 7,
    kNoIntegralHeight = 1u << 8,
    kDefaultButton = 1u << 9,  // a push button that Enter presses
};

// One control; position and size in dialog units, text in UTF-8 for display.
struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;
    int x;
    int y;
    int width;
    int height;
    unsigned styles;
};

struct DialogTemplate {
    int id;
    const char* caption;  // UTF-8
    int x;
    int y;
    int width;  // client area, dialog units
    int height;
    const char* fontFace;  // UTF-8
    int fontPoints;
    std::span<const ControlTemplate> controls;  // template order = tab order = z-order
};

const DialogTemplate& MainDialogTemplate();
const DialogTemplate& AboutDialogTemplate();

}  // namespace kavrel::res
