#pragma once
// What the window says about a serial channel: its mark, its context menu entry and its
// settings dialog. They never reach a log line or a file, so they stay UTF-8 for Qt.

namespace kavrel::serial_texts {

// Over the address box of a serial channel, which then holds the device.
inline constexpr const char* kMark = "ｼﾘｱﾙ";
inline constexpr const char* kMarkTip =
    "シリアル: アドレス欄はデバイスです。右クリックの「シリアルの設定」で速度などを変えます。"
    "「ｻｰﾊﾞ」か「ｸﾗｲｱﾝﾄ」を押すとTCP/IPに戻ります。";
// The context menu entry and the dialog's title: "%1" is the channel.
inline constexpr const char* kMenuEntry = "シリアルの設定(%1)...";
inline constexpr const char* kTitle = "シリアルの設定(%1)";
inline constexpr const char* kUse = "このチャネルをシリアルポートにする";
inline constexpr const char* kDevice = "デバイス";
inline constexpr const char* kBaud = "速度 (bps)";
inline constexpr const char* kData = "データビット";
inline constexpr const char* kParity = "パリティ";
inline constexpr const char* kStop = "ストップビット";
inline constexpr const char* kFlow = "フロー制御";
inline constexpr const char* kDtr = "開くときDTRを上げる";
inline constexpr const char* kRts = "開くときRTSを上げる";
inline constexpr const char* kParityNames[] = {"なし", "偶数", "奇数", "マーク", "スペース"};
inline constexpr const char* kFlowNames[] = {"なし", "RTS/CTS (ハードウェア)",
                                             "XON/XOFF (ソフトウェア)"};
inline constexpr const char* kNoDevice = "(シリアルデバイスが見つかりません)";

}  // namespace kavrel::serial_texts
