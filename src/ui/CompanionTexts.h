#pragma once
// The companion window's menus and titles. They never reach a log line or a file, so they
// stay UTF-8 for Qt.

namespace kavrel::companion_texts {

inline constexpr const char* kRelayMenu = "中継(&R)";
inline constexpr const char* kViewMenu = "表示(&V)";
inline constexpr const char* kLogMenu = "ログ(&L)";
inline constexpr const char* kHelpMenu = "ヘルプ(&H)";
inline constexpr const char* kBesideMenu = "並べて表示(&B)";
inline constexpr const char* kBesideNone = "並べない";
inline constexpr const char* kConnect = "接続";
inline constexpr const char* kDisconnect = "切断";
inline constexpr const char* kLogSave = "LOG保存...";
inline constexpr const char* kLogClear = "LOGクリア";
inline constexpr const char* kQuit = "終了...";
inline constexpr const char* kShowMain = "表示";
// Between the names of the two pages side by side in the title.
inline constexpr const char* kTitleJoin = "・";

}  // namespace kavrel::companion_texts
