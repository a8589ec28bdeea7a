/*
 * Turns a line's head and optional data block into a record of UTF-8 fields, and a record into one
 * JSON object. MakeLineRecord reads the kind and channel from fixed bytes of the code page 932
 * head, and only then converts the pieces, because the tags and offsets hold for the original
 * bytes. JsonLine depends on the record's empty or zero values to decide which keys to leave out.
 */
#include "log/LineRecord.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace kavrel {
namespace {

// Pairs the bytes a head begins with and the event name written for it; a head that matches none
// stays "other".
struct Tag {
    std::string_view text;
    const char* event;
};

// The catalogue's tags (LogCatalogue.cpp), in code page 932.
constexpr Tag kTags[] = {
    {"\x2d\x3e\x8e\xf3", "received"},      // ->受
    {"\x91\x97\x2d\x3e", "sent"},          // 送->
    {"\x90\xda\x91\xb1", "connected"},     // 接続
    {"\x90\xd8\x92\x66", "disconnected"},  // 切断
    {"*ER*", "error"},
    {"\x93\xfc\x97\xcd", "typed"},     // 入力
    {"\x89\x9e\x93\x9a", "answered"},  // 応答
    {"\x8f\xe1\x8a\x51", "fault"},     // 障害
};

std::string_view Unpadded(std::string_view text) {
    const std::size_t end = text.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string Utf8(const Cp932Utf8Table& table, std::string_view cp932) {
    std::string out;
    table.Append(out, cp932);
    return out;
}

}  // namespace

std::string IsoTime(const LineTime& at) {
    const std::tm& t = at.local;
    // The offset comes in seconds east of UTC and is reduced to whole minutes. For -12600 that is
    // -210, printed as -03:30.
    const long offset = t.tm_gmtoff / 60;
    // The sign is printed on its own, so hours and minutes come from the absolute value; a
    // negative number would put a minus before both.
    const long magnitude = offset < 0 ? -offset : offset;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>((at.epochNanoseconds / 1000000) % 1000), offset < 0 ? '-' : '+',
                  magnitude / 60, magnitude % 60);
    return text;
}

LineRecord MakeLineRecord(const LineTime* at, std::string_view head, const DataBlock* data,
                          std::string_view instance, const Cp932Utf8Table& table) {
    LineRecord record;
    // Without a moment the time stays empty, which JsonLine writes as null.
    if (at != nullptr) record.time = IsoTime(*at);
    record.instance = instance;
    record.event = "other";
    for (const Tag& tag : kTags) {
        if (head.starts_with(tag.text)) {
            record.event = tag.event;
            break;
        }
    }
    // "<tag> n=<address, padded>(<port, padded>)", or "障害 n=<faults>".
    if (record.event != "other" && head.size() >= 7 && head[4] == ' ' && head[6] == '=' &&
        (head[5] == '1' || head[5] == '2')) {
        // Set before the parentheses are looked for, so a line without an address field still
        // tells its channel.
        record.channel = head[5] - '0';
        const std::size_t open = head.find('(', 7);
        const std::size_t close = open == std::string_view::npos ? open : head.find(')', open);
        // A fault line has a description where others have the address, so parentheses in it must
        // not be taken for a port field.
        if (close != std::string_view::npos && record.event != "fault") {
            record.peer = Utf8(table, Unpadded(head.substr(7, open - 7)));
            record.port = Utf8(table, Unpadded(head.substr(open + 1, close - open - 1)));
        }
    }
    // The padding stays in here, unlike in the peer and port fields.
    record.line = Utf8(table, head);
    if (data != nullptr) {
        // Set even for a block of no bytes, which then appears with a count of 0 and empty hex and
        // text.
        record.hasData = true;
        record.byteCount = data->Length();
        static constexpr char kDigits[] = "0123456789abcdef";
        record.hex.reserve(data->Length() * 2);
        for (std::size_t i = 0; i < data->Length(); ++i) {
            // High half first: the byte 0x1F becomes "1f".
            record.hex += kDigits[data->Bytes()[i] >> 4];
            record.hex += kDigits[data->Bytes()[i] & 0xf];
        }
        record.text = Utf8(table, data->DisplayText());
        // Head and data are converted separately and joined as UTF-8, so a broken character at the
        // end of one cannot swallow the start of the other.
        record.line += record.text;
    }
    return record;
}

std::string JsonLine(const LineRecord& record) {
    // The ordered type writes the keys in the order they are set here; the library's default type
    // would sort them by name.
    nlohmann::ordered_json object;
    object["time"] =
        record.time.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(record.time);
    object["event"] = record.event;
    object["instance"] = record.instance;
    // Zero stands for no channel, so the key is left out rather than written as 0.
    if (record.channel != 0) object["channel"] = record.channel;
    if (!record.peer.empty()) object["peer"] = record.peer;
    if (!record.port.empty()) object["port"] = record.port;
    if (record.hasData) {
        object["bytes"] = record.byteCount;
        object["hex"] = record.hex;
        object["text"] = record.text;
    }
    object["line"] = record.line;
    // A byte the code page does not map is already replaced in the UTF-8; replace rather
    // than throw, should anything slip through.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string JsonReportLine(std::string_view utf8, std::string_view instance) {
    // Report lines carry no time key at all, unlike log lines, where an unknown time is null. A
    // line break inside the text is escaped by the JSON writer, so the object stays on one line.
    nlohmann::ordered_json object;
    object["event"] = "report";
    object["instance"] = instance;
    object["line"] = utf8;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kavrel
