#pragma once
// The catalogue of log lines: eleven entries, each in a channel-1 and a channel-2 form.
// Lines are code page 932 bytes without a line end; field widths count bytes and never cut.

#include <string>
#include <string_view>

namespace kavrel {

enum class LogEntry {
    OpenOk,
    OpenError,
    Accepted,
    Received,
    Sent,
    SendError,
    Closed,
    ListenerClosed,
    PeerRefused,  // a server channel turned a peer away: "*ER*", the peer, the reason
    // Bytes the user typed, before their Sent lines: "入力", where they went (a
    // connection's peer and port, or every connection of the channel), the bytes.
    Typed,
    // An automatic answer, before its Sent lines: "応答", the connection it answers, the
    // rule ("[RULE3]"), the bytes.
    Answered,
    // Faults on the way toward a channel switched on or off: "障害", the channel, the
    // faults on ("DELAY=100 RATE=500") or "なし" as the address.
    Fault,
    // A connection a fault closed: the 切断 line, then "障害:" and the fault.
    FaultClosed,
    // A decoded message, right after its Received line: "解析", the same address and port,
    // the decoder's summary ("tid=1 unit=1 fc=3 addr=0 qty=10").
    Decoded
};

// "障害:" and `fault` ("RESETAFTER=100"): the trailing text of the FaultClosed and
// PeerRefused lines of a connection a fault closed or turned away.
std::string FaultActedText(std::string_view fault);
// The address field of a Fault line when none is on ("なし").
extern const std::string_view kNoFaultText;
// Trailing text of OpenError for a fault setting that cannot be read: the "[FAULTn] KEY=value"
// as data, then ": 値が正しくありません。".
std::string BadFaultText(std::string_view setting);
// Trailing text of OpenError for a reset fault toward a UDP channel, which has no reset:
// the "[FAULTn] KEY=value" (or "KEY=value") as data, then ": UDPにはリセットがありません。".
std::string UdpNoResetText(std::string_view setting);

// Trailing text of SendError when the send sent nothing ("送信出来ませんでした。").
extern const std::string_view kSendRefusedText;
// Trailing text of SendError when the user ended a waiting send
// ("送信はユーザーにより取り消されました。").
extern const std::string_view kSendCancelledText;
// Trailing text of SendError when the connection's peer, or in pair mode its partner's,
// closed while it still held bytes ("送信は相手の切断により取り消されました。").
extern const std::string_view kSendPeerClosedText;
// Trailing text of OpenError when pair mode finds two servers or two clients
// ("1対1中継にはサーバとクライアントが1つずつ必要です。").
extern const std::string_view kPairNeedsServerAndClientText;

// The address field of a Typed line sent to every connection of its channel ("全接続").
extern const std::string_view kAllConnectionsText;
// Trailing text of SendError when typed bytes find the connection still holding bytes typed
// before ("前に入力したバイトがまだ送られていません。").
extern const std::string_view kTypedStillWaitingText;

// Trailing text of SendError for bytes passed on unframed because no message ended within
// the limit ("区切れないまま64KiBを超えたため、そのまま中継しました。").
extern const std::string_view kUnframedText;
// Trailing text of SendError for bytes passed on because they cannot begin a message of
// the channel's framing (before an STX, a Modbus header with a length it cannot have)
// ("区切り方に合わないバイトを、そのまま中継しました。").
extern const std::string_view kNotFramedText;
// A replay's texts: the trailing text of its Answered lines ("[再生 3/10]", the turn sent
// and the recording's turns), of the SendError line of a heard turn that differs from the
// recording ("[再生 3/10] 5バイト目から記録と違います。") and of bytes heard after the
// recording's end ("[再生] 記録の終わりの後に届いたバイトには応答しません。").
std::string ReplayTurnText(std::size_t turn, std::size_t turns);
std::string ReplayDifferentText(std::size_t turn, std::size_t turns, std::size_t offset);
std::string ReplayBeyondEndText();
// Trailing texts of SendError for a rule's expression whose match reached its bound on a
// message ("[RULE3] 正規表現の照合が上限に達したため、一致しないものとしました。") and for a
// rule switched off after `times` such messages in a row
// ("[RULE3] 10件続けて正規表現の照合が上限に達したため、規則をオフにしました。").
std::string RuleBoundedText(int rule);
std::string RuleSwitchedOffText(int rule, int times);
// Trailing text of SendError, at a connection's opening, for rules whose FRAME= differs from
// their channel's: "[RULE3] FRAME=LEN:4 はチャネルのFRAMEと違うため、このチャネルの規則は
// 使いません。", the value (code page 932) shown as a block's display text is.
std::string RuleFrameRefusedText(int rule, std::string_view frame);
// Trailing text of OpenError for DECODE=MODBUS on a channel whose FRAME= is no Modbus
// framing ("DECODE=MODBUSにはFRAME=MODBUSTCPかMODBUSRTUが必要です。").
extern const std::string_view kDecodeNeedsModbusFrameText;
// Trailing text of the *ER* line of a Lua decoder switched off for its channel: the file as
// DECODE= names it and the reason ("DECODE=telegram.lua: 命令数が上限(1000000)に達しました。
// このチャネルの解析をオフにしました。").
std::string DecoderSwitchedOffText(std::string_view file, std::string_view reason);

// Trailing text of PeerRefused ("接続が許可されていない相手です。").
extern const std::string_view kPeerRefusedText;

// Trailing text of PeerRefused for a TLS connection still in its handshake that gave up its
// place to a new peer, all places being taken
// ("TLS: 接続数が上限のため、ハンドシェイク中の最も古い接続を閉じました。").
extern const std::string_view kHandshakeDisplacedText;

// What follows "TLS: MINVERSION=<value>: " in OpenError for a version that cannot be the
// lowest ("1.2 または 1.3 のみ指定できます。").
extern const std::string_view kTlsVersionRefusedText;

// Trailing text of OpenError for an allowed-peers list with an entry that cannot be read:
// "ALLOWの項目「<entry>」が読めません。", the entry shown as a block's display text is.
std::string UnreadableAllowEntryText(std::string_view entry);
// Trailing text of OpenError for a port number outside 0..65535
// ("ポート番号が0～65535の範囲にありません。").
extern const std::string_view kPortOutOfRangeText;
// Trailing text of OpenError for a client channel told to connect to port 0
// ("ポート番号0には接続できません。").
extern const std::string_view kClientPortZeroText;
// Trailing text of OpenError for a key given twice in a channel's section:
// "<key>が1つのセクションに2回以上あります。".
std::string RepeatedKeyText(std::string_view key);
// Trailing texts of OpenError for a serial channel, the key and its value as the settings
// file has them (the value shown as a block's display text is):
// "シリアルポートの設定 <key>=<value> は使えません。" (a value that cannot be read),
// "DEVICE=<path> は端末装置ではありません。", "DEVICE=<path> は他のプログラムが使用中です。",
// "BAUD=<speed> の速度を装置が受け付けません。".
std::string SerialKeyRefusedText(std::string_view key, std::string_view value);
std::string SerialNotTerminalText(std::string_view path);
std::string SerialBusyText(std::string_view path);
std::string SerialSpeedRefusedText(int baud);
// Trailing text of OpenError for a serial channel in pair mode
// ("1対1中継ではシリアルチャネルを使えません。").
extern const std::string_view kPairRefusesSerialText;
// Trailing text of OpenError for a UDP channel with TLS=1 ("UDPのチャネルではTLSを使えません。").
extern const std::string_view kUdpRefusesTlsText;
// Trailing text of OpenError for an RFC 2217 client with TLS=1
// ("RFC 2217のチャネルではTLSを使えません。").
extern const std::string_view kRfc2217RefusesTlsText;
// Trailing text of SendError when a receiver took no byte within the send limit
// ("受信側が読み取りを停止しました。").
extern const std::string_view kSendStalledText;

// `text` (code page 932) as a log line shows an address from the settings file: printable
// ASCII as it is, anything else as a block's display text is, so that it cannot steer a
// terminal or break a line.
std::string ShownAsData(std::string_view text);

// Formats `entry` for `channel` into `out` (replacing what it held). `port` is the port
// field as text; for the entries that print a number it is that number in decimal, which
// gives the same bytes. `trailing` is ignored by entries without a trailing text. An
// address other than printable ASCII is shown as a block's display text is (control bytes
// by name or as groups, bytes that make no character as groups), and padded after that.
void FormatLogLine(std::string& out, LogEntry entry, int channel, std::string_view address,
                   std::string_view port, std::string_view trailing = {});

// Convenience for the entries whose port field is a number.
std::string FormatLogLine(LogEntry entry, int channel, std::string_view address, int port,
                          std::string_view trailing = {});

// [RELAY] QUEUE=1 (relay/QueueHook.h).
// Trailing text of SendError for a request beyond its client's QUEUELIMIT
// ("要求の待ち行列が一杯のため、この要求を破棄しました。").
extern const std::string_view kQueueFullText;
// Trailing text of SendError for a queued request the device did not answer within REPLYTIMEOUT (or
// before it left) ("応答なし: 時間内に応答が届かなかったため、次の要求を送ります。").
extern const std::string_view kNoReplyText;
// Trailing text of SendError for a device's reply whose asker has left
// ("要求した接続が閉じたため、この応答を破棄しました。").
extern const std::string_view kReplyAskerGoneText;
// Trailing text of SendError for a device's message while no request waits for one (after its
// timeout) ("応答を待つ要求がないため、この応答を破棄しました。").
extern const std::string_view kReplyUnaskedText;
// Trailing text of OpenError for QUEUE=1 with settings it cannot work with
// ("QUEUE=1にはハブのモード、両チャネルのFRAME、チャネル2のクライアントかシリアルが必要です。").
extern const std::string_view kQueueNeedsText;
// Trailing text of SendError for a client that left with requests still queued
// ("接続が閉じたため、待っていた3件の要求を破棄しました。").
std::string QueuedRequestsDroppedText(std::size_t count);

// Framing on (relay/ReplyPairingHook.h): trailing text of SendError for a request a connection
// did not answer within REPLYTIMEOUT, naming it by its Modbus transaction id and function
// (-1: none) and its length ("応答なし: 要求(tid=5
// fc=3、12バイト)に時間内に応答が届きませんでした。").
std::string NoReplyToRequestText(int tid, int fc, std::size_t length);
// [RELAY] GATEWAY=MODBUS (relay/ModbusGatewayExchange.h) and RETRIES (relay/QueueHook.h).
// Trailing text of SendError for a client's message that is no Modbus/TCP request
// ("Modbus/TCPの要求として読めないため、破棄しました。").
extern const std::string_view kGatewayNotRequestText;
// Trailing text of SendError for a device's RTU reply whose CRC is wrong
// ("CRCが合わないため、この応答を破棄しました。").
extern const std::string_view kGatewayBadCrcText;
// Trailing text of SendError for a request answered with exception 0x0A because the device is
// not connected ("機器に届かないため、例外0x0A(経路なし)を返しました。").
extern const std::string_view kGatewayUnreachableText;
// Trailing text of SendError for a request sent again after no reply came within REPLYTIMEOUT
// ("応答なし: 時間内に応答が届かなかったため、要求を送り直します。").
extern const std::string_view kNoReplyRetryText;
// Trailing text of OpenError for GATEWAY=MODBUS with settings that contradict it
// ("GATEWAY=MODBUSにはQUEUE=1、チャネル1のFRAME=MODBUSTCP、チャネル2のFRAME=MODBUSRTUが必要です。").
extern const std::string_view kGatewayNeedsText;
// Trailing text of SendError for a GATEWAY=MODBUS request whose time ran out in the queue before
// it could go to the device, answered with exception 0x0B
// ("応答なし: 機器へ送る前に時間が過ぎたため、例外0x0Bを返しました。").
extern const std::string_view kGatewayExpiredText;

}  // namespace kavrel
