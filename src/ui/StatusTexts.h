#pragma once
// The texts of the 通信状況 window and its menu entries. They never reach a log line or a
// file, so they stay UTF-8 for Qt.

namespace kavrel::status_texts {

inline constexpr const char* kMenuEntry = "通信状況";
inline constexpr const char* kWindowTitle = "通信状況";
// A row's context menu: the connection's conversation in 会話.
inline constexpr const char* kRowConversation = "この接続の会話を表示";
// The automatic answers' line: each rule and how many messages it answered.
inline constexpr const char* kRuleCounts = "自動応答: %1";
inline constexpr const char* kRuleCount = "[RULE%1] %2件";

// The connection table's headings, in column order: two short lines where one would make
// a column wider than its figures, so that the table fits beside the main window.
// clang-format off
inline constexpr const char* kColumns[] = {
    "番号", "CH", "相手", "方式", "接続時刻",
    "受信\nバイト", "受信\nブロック", "送信\nバイト", "送信\nブロック",
    "最終\n受信", "最終\n送信", "未送信\nバイト", "待ち\n要求",
    "応答時間\n(ms)", "中央値\n(ms)", "99%\n(ms)", "応答\nなし"};
// clang-format on
inline constexpr const char* kHub = "ハブ";
inline constexpr const char* kPair = "1対1";
inline constexpr const char* kNoPartner = "相手なし";
inline constexpr const char* kNever = "—";
inline constexpr const char* kSecondsAgo = "%1秒前";
// A serial device's speed after its name in the 相手 column; its modem lines follow, ● on, ○ off.
inline constexpr const char* kSpeed = "%1bps";
inline constexpr const char* kStuck = "%1秒前から相手が受け取っていません";

// The channel totals' rows, in ChannelTotalsView order, and its columns.
inline constexpr const char* kTotalsRows[] = {"接続中",         "接続(累計)",    "受信バイト",
                                              "受信ブロック",   "送信バイト",    "送信ブロック",
                                              "送信エラー",     "拒否 (ALLOW)",  "切断 (SENDLIMIT)",
                                              "接続試行の成功", "接続試行の失敗"};
inline constexpr const char* kChannel = "チャネル%1";

// The graph.
inline constexpr const char* kFlow12 = "CH1→CH2";
inline constexpr const char* kFlow21 = "CH2→CH1";
inline constexpr const char* kConnectionCount = "接続数";
inline constexpr const char* kBytesPerSecond = "バイト/秒";
inline constexpr const char* kGraphTitle = "直近5分間の流量";

}  // namespace kavrel::status_texts
