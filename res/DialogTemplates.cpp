/*
 * Holds the layouts of the main window and the About box as constant tables and hands them out by
 * reference. Each DialogTemplate only points at its control array through a span, so the arrays
 * must have static lifetime. An array's size is written out: a row too many does not compile,
 * while a row too few leaves a zeroed one at the end, with a null text. A radio button without
 * kGroupStart continues the group above it, as 1013 does after 1012.
 */
#include "res/DialogTemplates.h"

#include <array>

#include "res/Version.h"

namespace kavrel::res {
namespace {

using K = ControlKind;

constexpr unsigned kEditStyles = kBorder | kTabStop | kAutoHScroll;
// The port fields 1017 and 1019 take only digits; the address fields 1018 and 1020 do without that
// bit, since an address has dots.
constexpr unsigned kPortEditStyles = kEditStyles | kDigitsOnly;

// Half-width katakana stay half-width; the button texts hold an ideographic space.
constexpr std::array<ControlTemplate, 23> kMainControls{{
    {1012, K::RadioButton, "ｻｰﾊﾞ", 8, 13, 28, 13, kGroupStart},
    {1013, K::RadioButton, "ｸﾗｲｱﾝﾄ", 41, 13, 34, 13, 0},
    {1017, K::Edit, "", 112, 12, 42, 14, kPortEditStyles},
    {1018, K::Edit, "", 189, 12, 70, 14, kEditStyles},
    {kNoId, K::Static, "ﾎﾟｰﾄ番号", 82, 15, 30, 10, kGroupStart},
    {kNoId, K::Static, "接続先ＩＰ", 158, 15, 30, 10, kGroupStart},
    {kNoId, K::GroupBox, "ＴＣＰ／ＩＰの設定(1)", 3, 1, 259, 28, kGroupStart},
    {1004, K::PushButton, "接\u3000続", 4, 75, 41, 15, kTabStop},
    {1008, K::PushButton, "切\u3000断", 48, 75, 41, 15, kTabStop},
    {1000, K::CheckBox, "起動時アイコン化", 77, 62, 62, 12, kTabStop},
    {1022, K::CheckBox, "HEX表示", 221, 63, 37, 11, kTabStop},
    {1006, K::PushButton, "LOG保存", 175, 75, 41, 15, kTabStop},
    {1007, K::PushButton, "LOGクリア", 218, 75, 41, 15, kTabStop},
    {1014, K::ListBox, "", 3, 93, 258, 165,
     kBorder | kVScroll | kHScroll | kNotify | kNoIntegralHeight},
    {1015, K::RadioButton, "ｻｰﾊﾞ", 8, 44, 28, 13, kGroupStart},
    {1016, K::RadioButton, "ｸﾗｲｱﾝﾄ", 41, 44, 34, 13, 0},
    {1019, K::Edit, "", 112, 42, 42, 14, kPortEditStyles},
    {1020, K::Edit, "", 189, 42, 70, 14, kEditStyles},
    {kNoId, K::Static, "ﾎﾟｰﾄ番号", 82, 46, 30, 10, kGroupStart},
    {kNoId, K::Static, "接続先ＩＰ", 158, 46, 30, 10, kGroupStart},
    {kNoId, K::GroupBox, "ＴＣＰ／ＩＰの設定(2)", 3, 32, 259, 28, kGroupStart},
    {1009, K::CheckBox, "起動時自動接続", 5, 63, 62, 12, kTabStop},
    {1005, K::CheckBox, "自動的にLOG保存", 149, 63, 62, 11, kTabStop},
}};

// Dialog units are measured in the dialog's font, so another face or point size rescales every
// position and size.
constexpr const char* kDialogFont = "ＭＳ Ｐゴシック";

const DialogTemplate kMain{kMainDialog, "Kavrel", 0, 0, 266, 261, kDialogFont, 9, kMainControls};

// The About box: its caption, a line with the version, one with Qt's, one with the TLS
// library's, and OK, which Enter presses.
constexpr std::array<ControlTemplate, 4> kAboutControls{{
    {kNoId, K::Static, "Kavrel ﾊﾞｰｼﾞｮﾝ " KAVREL_VERSION, 12, 12, 150, 10, kGroupStart},
    {kAboutQtVersion, K::Static, "Qt ﾊﾞｰｼﾞｮﾝ ", 12, 28, 150, 10, kGroupStart},
    {kAboutTlsVersion, K::Static, "", 12, 40, 160, 10, kGroupStart},
    {kAboutOk, K::PushButton, "OK", 178, 8, 50, 14, kGroupStart | kTabStop | kDefaultButton},
}};

// The OK button reaches 178 + 50 = 228 of 235 units, and the TLS line stops at 172, short of the
// button.
const DialogTemplate kAbout{kAboutDialog,  "Kavrelのﾊﾞｰｼﾞｮﾝ情報", 0, 0, 235, 55, kDialogFont, 9,
                            kAboutControls};

}  // namespace

const DialogTemplate& MainDialogTemplate() {
    return kMain;
}
const DialogTemplate& AboutDialogTemplate() {
    return kAbout;
}

}  // namespace kavrel::res
