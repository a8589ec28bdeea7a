#pragma once
// The main window's own texts, in code page 932 like every text of the core; the window
// decodes them for display.

#include <string_view>

namespace kavrel {

// "TCP/IP-TCP/IP中継機(%s)": the window title, %s is the instance suffix.
inline constexpr std::string_view kTitlePrefix = "TCP/IP-TCP/IP\x92\x86\x8c\x70\x8b\x40(";
inline constexpr std::string_view kTitleSuffixEnd = ")";

// "ソケット初期化エラー": caption of the box shown when the socket layer cannot start.
inline constexpr std::string_view kSocketStartErrorCaption =
    "\x83\x5c\x83\x50\x83\x62\x83\x67\x8f\x89\x8a\xfa\x89\xbb\x83\x47\x83\x89\x81\x5b";

// The exit question, three pieces joined end to end:
// "プログラムを終了しますか。終了する場合は「はい」、"
// "\n非表示にする場合は「いいえ」をクリックしてください。　"
// "\nタスクトレイのアイコンをクリックすると再表示します。　"
inline constexpr std::string_view kExitQuestion =
    "\x83\x76\x83\x8d\x83\x4f\x83\x89\x83\x80\x82\xf0\x8f\x49\x97\xb9\x82\xb5\x82\xdc\x82\xb7"
    "\x82\xa9\x81\x42\x8f\x49\x97\xb9\x82\xb7\x82\xe9\x8f\xea\x8d\x87\x82\xcd\x81\x75\x82\xcd"
    "\x82\xa2\x81\x76\x81\x41"
    "\x0a\x94\xf1\x95\x5c\x8e\xa6\x82\xc9\x82\xb7\x82\xe9\x8f\xea\x8d\x87\x82\xcd\x81\x75\x82"
    "\xa2\x82\xa2\x82\xa6\x81\x76\x82\xf0\x83\x4e\x83\x8a\x83\x62\x83\x4e\x82\xb5\x82\xc4\x82"
    "\xad\x82\xbe\x82\xb3\x82\xa2\x81\x42\x81\x40"
    "\x0a\x83\x5e\x83\x58\x83\x4e\x83\x67\x83\x8c\x83\x43\x82\xcc\x83\x41\x83\x43\x83\x52\x83"
    "\x93\x82\xf0\x83\x4e\x83\x8a\x83\x62\x83\x4e\x82\xb7\x82\xe9\x82\xc6\x8d\xc4\x95\x5c\x8e"
    "\xa6\x82\xb5\x82\xdc\x82\xb7\x81\x42\x81\x40";

// "時刻を表示": the context menu's check entry that shows each line's time in the list.
inline constexpr std::string_view kListTimeMenuEntry = "\x8e\x9e\x8d\x8f\x82\xf0\x95\x5c\x8e\xa6";

// The context menu's check entry that shows blocks as UTF-8 text ([DATA] TEXT=UTF8; UTF-8:
// it is shown by Qt only).
inline constexpr const char* kUtf8TextMenuEntry = "UTF-8として表示";

// The entry of the log view (UTF-8: it is shown by Qt only); its shortcut is Ctrl+F.
inline constexpr const char* kLogViewMenuEntry = "ログ表示";

// The entry and page of one connection's conversation (UTF-8: it is shown by Qt only).
inline constexpr const char* kConversationMenuEntry = "会話";

}  // namespace kavrel
