#pragma once
// The log's lines written out for other tools: chosen lines as CSV, and one connection's
// bytes raw, as an "od -Ax -tx1" dump (which text2pcap and Wireshark's text import read)
// or as a C array.

#include <string>
#include <string_view>
#include <vector>

#include "log/LogLine.h"

namespace kavrel {

// A header row and one row per line, CR LF ended, fields quoted where they must be:
// time (local, to the millisecond), channel, direction (受, 送, 接続, 切断, *ER*), peer,
// port, length, bytes (hex), text (the display text, UTF-8), since_ms (since the
// connection's previous Received line), reply_ms, decoded (a Received line's 解析 summary,
// from the 解析 line right after it among `lines`; a 解析 line's own); empty where a line
// has none.
std::string ExportCsv(const std::vector<const LogLine*>& lines);

// Appends one CSV field, quoted (RFC 4180) where it holds a comma, a quote or a line end.
void AppendCsvField(std::string& out, std::string_view field);

// The bytes of the data lines among `lines` whose peer is `connection` ("address:port"),
// in order: what the peer sent (`received`) or what it was sent.
std::string ConnectionBytes(const std::vector<const LogLine*>& lines, std::string_view connection,
                            bool received);

// "od -Ax -tx1" of `bytes`: six-digit hex offsets, 16 bytes a row, the end's offset last.
std::string OdDump(std::string_view bytes);

// A C definition "static const unsigned char <name>[<n>] = { 0x.., ... };", 12 a row.
std::string CArray(std::string_view bytes, std::string_view name);

}  // namespace kavrel
