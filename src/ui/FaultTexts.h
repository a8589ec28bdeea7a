#pragma once
// The texts of the 障害試験 window, its menu entry and the note the title and the tray's
// tip carry while a fault is on. They never reach a log line or a file, so they stay UTF-8.

namespace kavrel::fault_texts {

inline constexpr const char* kMenuEntry = "障害試験";
inline constexpr const char* kWindowTitle = "障害試験";
inline constexpr const char* kToward = "チャネル%1の相手へ";
inline constexpr const char* kOnNote = "【障害試験中】";
inline constexpr const char* kCloseNow = "今すぐ切断";
inline constexpr const char* kResetNow = "今すぐリセット";

// By key, in LinkFaults' order.
inline constexpr struct {
    const char* key;
    const char* label;
    int maximum;  // 0: a switch without a value
} kControls[] = {
    {"DELAY", "遅延 (ミリ秒)", 86400000},
    {"JITTER", "ゆらぎ ± (ミリ秒)", 86400000},
    {"RATE", "帯域 (バイト/秒)", 2147483647},
    {"SLICE", "分割 (バイト)", 2147483647},
    {"SLICEGAP", "分割の間隔 (ミリ秒)", 86400000},
    {"HANG", "停止 (接続は保つ)", 0},
    {"CLOSEAFTER", "切断までのバイト数", 2147483647},
    {"RESETAFTER", "リセットまでのバイト数", 2147483647},
    {"CLOSETIME", "切断までの秒数", 86400},
    {"RESETTIME", "リセットまでの秒数", 86400},
    {"REFUSE", "新しい接続を拒否", 0},
    {"DROPFIRST", "最初に切る接続数", 2147483647},
    {"FLIP", "ビット反転 (ブロックの割合)", 1},
};

}  // namespace kavrel::fault_texts
