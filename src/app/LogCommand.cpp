#include "app/LogCommand.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/Translation.h"
#include "log/DataBlock.h"
#include "log/DayFileReader.h"
#include "log/IndexedCapture.h"
#include "log/IndexedDayFile.h"
#include "log/LineFields.h"
#include "log/LogExport.h"
#include "log/LogFilter.h"
#include "log/LogStamp.h"
#include "log/PastLogReader.h"
#include "platform/Cp932.h"

namespace kavrel {
namespace {

enum class Format { Log, Csv, Jsonl };

struct Options {
    DayFileFilter filter;
    Format format = Format::Log;
    bool count = false;
    bool conversations = false;  // list a capture's conversations instead of lines
    bool filtered = false;       // a filter or a format was given
    std::vector<std::string> paths;
};

struct Kind {
    const char* name;
    unsigned mask;
};

// The log's own tags (UTF-8 as typed) and ASCII words for them.
constexpr Kind kKinds[] = {
    {"接続", kKindConnected},
    {"connect", kKindConnected},
    {"connected", kKindConnected},
    {"受", kKindReceived},
    {"recv", kKindReceived},
    {"received", kKindReceived},
    {"送", kKindSent},
    {"send", kKindSent},
    {"sent", kKindSent},
    {"切断", kKindDisconnected},
    {"disconnect", kKindDisconnected},
    {"disconnected", kKindDisconnected},
    {"*ER*", kKindError},
    {"ER", kKindError},
    {"error", kKindError},
    {"その他", kKindOther},
    {"other", kKindOther},
};

bool Number(std::string_view text, std::size_t from, std::size_t count, int& value) {
    if (from + count > text.size()) return false;
    value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// "hh:mm[:ss[.fraction]]" at the start of `text`: the second of the day and nanoseconds.
bool ParseTimeOfDay(std::string_view text, int& second, long& nanoseconds) {
    int hour, minute, sec = 0;
    if (!Number(text, 0, 2, hour) || text.size() < 5 || text[2] != ':' ||
        !Number(text, 3, 2, minute) || hour > 23 || minute > 59) {
        return false;
    }
    std::size_t at = 5;
    nanoseconds = 0;
    if (at < text.size()) {
        if (text[at] != ':' || !Number(text, at + 1, 2, sec) || sec > 60) return false;
        at += 3;
        if (at < text.size()) {
            if (text[at] != '.' || at + 1 == text.size() || text.size() - at - 1 > 9) return false;
            long scale = 100000000;
            for (std::size_t i = at + 1; i < text.size(); ++i, scale /= 10) {
                if (text[i] < '0' || text[i] > '9') return false;
                nanoseconds += (text[i] - '0') * scale;
            }
        }
    }
    second = (hour * 60 + minute) * 60 + sec;
    return true;
}

// "ADDR[:PORT]": an IPv6 address in brackets when it has a port, else as the log shows it.
void SetPeer(std::string_view text, DayFileFilter& filter) {
    std::string address(text);
    std::string port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        address = std::string(text.substr(1, close == std::string_view::npos ? close : close - 1));
        if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':') {
            port = std::string(text.substr(close + 2));
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const std::size_t colon = text.find(':');
        address = std::string(text.substr(0, colon));
        port = std::string(text.substr(colon + 1));
    }
    if (port.empty()) {
        filter.address = Utf8ToCp932(address);
    } else {
        filter.lines.connection = Utf8ToCp932(address) + ":" + port;
    }
}

void Complain(const std::string& name, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), text.c_str());
}

// Parses the command line into `options`; -1 to go on, else the exit status.
int Parse(int argc, char** argv, const std::string& name, const char* version, Options& options) {
    unsigned kinds = 0;
    bool onlyPaths = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (onlyPaths || arg.empty() || arg[0] != '-' || arg == "-") {
            options.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyPaths = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            std::fputs(LogCommandUsage(name).c_str(), stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("%s %s\n", name.c_str(), version);
            return 0;
        }
        if (arg == "--count" || arg == "-c") {
            options.count = true;
            continue;
        }
        if (arg == "--conversations") {
            options.conversations = true;
            continue;
        }
        std::string value;
        const std::size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        } else if (arg == "--text" || arg == "--hex" || arg == "--peer" || arg == "--channel" ||
                   arg == "--kind" || arg == "--from" || arg == "--to" || arg == "--format") {
            if (i + 1 >= argc) {
                Complain(name, Fill(Tr("option %s needs a value"), {arg}));
                return 2;
            }
            value = argv[++i];
        } else {
            Complain(name, Fill(Tr("unknown option %s (see --help)"), {arg}));
            return 2;
        }
        options.filtered = true;
        auto refuse = [&] {
            Complain(name, Fill(Tr("%s: cannot use \"%s\" (see --help)"), {arg, value}));
            return 2;
        };
        if (arg == "--text") {
            if (value.empty()) return refuse();
            options.filter.lines.text = Utf8ToCp932(value);
        } else if (arg == "--hex") {
            if (!ParseHexBytes(value, options.filter.lines.bytes)) return refuse();
        } else if (arg == "--peer") {
            if (value.empty()) return refuse();
            SetPeer(value, options.filter);
        } else if (arg == "--channel") {
            if (value != "1" && value != "2") return refuse();
            options.filter.lines.channel = value[0] - '0';
        } else if (arg == "--kind") {
            // Several kinds, by a comma or by the option again, are any of them.
            std::size_t start = 0;
            while (start <= value.size()) {
                const std::size_t comma = std::min(value.find(',', start), value.size());
                const std::string word = value.substr(start, comma - start);
                const auto kind = std::find_if(
                    std::begin(kKinds), std::end(kKinds),
                    [&](const Kind& k) { return strcasecmp(k.name, word.c_str()) == 0; });
                if (kind == std::end(kKinds)) return refuse();
                kinds |= kind->mask;
                start = comma + 1;
            }
        } else if (arg == "--from" || arg == "--to") {
            std::int64_t epoch;
            int second;
            if (!ParseLogTime(value, epoch, second)) return refuse();
            (arg == "--from" ? options.filter.from : options.filter.to) = epoch;
            (arg == "--from" ? options.filter.fromSecond : options.filter.toSecond) = second;
        } else if (arg == "--format") {
            if (value == "log") {
                options.format = Format::Log;
            } else if (value == "csv") {
                options.format = Format::Csv;
            } else if (value == "jsonl") {
                options.format = Format::Jsonl;
            } else {
                return refuse();
            }
        } else {
            Complain(name, Fill(Tr("unknown option %s (see --help)"), {arg}));
            return 2;
        }
    }
    if (kinds != 0) options.filter.lines.kinds = kinds;
    if (options.paths.empty()) {
        Complain(name, Tr("give a day log file or a log folder (see --help)"));
        return 2;
    }
    if (options.conversations && (options.filtered || options.count)) {
        Complain(name, Tr("--conversations takes no filter, format or --count (see --help)"));
        return 2;
    }
    return -1;
}

// Where and why a file was not read to its end, in the user's language.
std::string FaultText(const std::string& path, const FileReadFault& fault) {
    const std::string line = std::to_string(fault.where);
    switch (fault.reason) {
        case FileReadFault::Reason::None:
        case FileReadFault::Reason::Stopped:
        case FileReadFault::Reason::TooLarge:
            break;
        case FileReadFault::Reason::NotCapture:
            return Fill(Tr("%s: not a capture libpcap reads: %s"), {path, fault.detail});
        case FileReadFault::Reason::CutCapture:
            return Fill(Tr("%s: packet %s (byte %s): the capture is cut or damaged (%s); read up "
                           "to here"),
                        {path, line, std::to_string(fault.offset), fault.detail});
        case FileReadFault::Reason::CannotOpen:
            return Fill(Tr("%s: cannot open: %s"), {path, std::strerror(fault.error)});
        case FileReadFault::Reason::CannotRead:
            return Fill(Tr("%s:%s: cannot read: %s"), {path, line, std::strerror(fault.error)});
        case FileReadFault::Reason::NotAFile:
            return Fill(Tr("%s: not a regular file"), {path});
        case FileReadFault::Reason::BadStamp:
            return Fill(Tr("%s:%s: the line does not begin with a time stamp (YYYY/MM/DD "
                           "hh:mm:ss); read up to here"),
                        {path, line});
        case FileReadFault::Reason::CutLine:
            return Fill(Tr("%s:%s: the last line has no CR LF (the file is cut); read up to here"),
                        {path, line});
        case FileReadFault::Reason::LongLine:
            return Fill(Tr("%s:%s: the line is longer than 1 MiB; read up to here"), {path, line});
        case FileReadFault::Reason::NotCp932:
            return Fill(Tr("%s:%s: the line has bytes that are not code page 932; read up to here"),
                        {path, line});
        case FileReadFault::Reason::Shrunk:
            return Fill(Tr("%s:%s: the file became shorter while it was read; read up to here"),
                        {path, line});
        case FileReadFault::Reason::Grew:
            return Fill(Tr("%s:%s: the file grew while it was read; read as it was when opened"),
                        {path, line});
    }
    return path;
}

// A day log file's name: the day's date first, ".log" last ("20240131_Duvane.log").
bool IsDayFileName(std::string_view name) {
    return name.size() > 12 && name.ends_with(".log") &&
           std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
}

// The files a path names: a folder's day files in date order, else the path itself.
bool FilesOf(const std::string& path, std::vector<std::string>& files, std::string& error) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        files.push_back(path);
        return true;
    }
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) {
        error = Fill(Tr("%s: cannot open: %s"), {path, std::strerror(errno)});
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        if (IsDayFileName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    const std::string prefix = path.ends_with('/') ? path : path + "/";
    for (const std::string& n : names) files.push_back(prefix + n);
    return true;
}

// A capture's line as a day file would have it: the packet's stamp with its date, to the
// microsecond, then the line's text.
std::string CaptureRecord(const LogLine& line) {
    std::string record;
    const LineStamp& stamp = line.Stamp();
    const std::time_t seconds = static_cast<std::time_t>(stamp.epochNanoseconds / 1000000000);
    std::tm local{};
    char text[kLongestLogStamp + 1];
    if (stamp.Known() && localtime_r(&seconds, &local) != nullptr &&
        FormatLogStamp(local, stamp.epochNanoseconds, 6, text) != 0) {
        record = text;
    }
    record += line.Text();
    return record;
}

// The lines of the capture at `path` that `filter` takes: counted, or each given to
// `matches` with its text as a day file would have it.
FileReadFault FilterCapture(const std::string& path, const DayFileFilter& filter, bool count,
                            std::uint64_t& matched, const IndexedDayFile::Found& matches) {
    IndexedCapture capture;
    FileReadFault fault = capture.Open(path);
    if (!fault.Ok()) return fault;
    return capture.Filter(filter, [&](std::uint64_t number, const LogLine& line) {
        if (count) {
            ++matched;
            return true;
        }
        const std::string record = CaptureRecord(line);
        return matches(number, record, line);
    });
}

// Another capture's line names its ends: "TCP <from> > <to> ".
void CaptureLineEnds(std::string_view head, std::string& from, std::string& to) {
    if (!head.starts_with("TCP ") && !head.starts_with("UDP ")) return;
    const std::size_t gap = head.find(" > ");
    if (gap == std::string_view::npos || !head.ends_with(' ')) return;
    from = std::string(head.substr(4, gap - 4));
    to = std::string(head.substr(gap + 3, head.size() - gap - 4));
}

// One matched line's fields, as CSV and JSON have them.
struct Row {
    std::string timestamp, direction, channel, source, destination, length, hex, text;
};

Row RowOf(std::string_view stamp, const LogLine& line) {
    Row row;
    row.timestamp = std::string(stamp);
    const LineFields fields = ReadLineFields(line.Head());
    row.direction = LineKindName(fields.kind);
    if (fields.channel != 0) row.channel = std::to_string(fields.channel);
    const std::string peer = Cp932ToUtf8(ConnectionOf(fields));
    // The peer is where a Received block came from and where a Sent one went.
    (fields.kind == LineKind::Sent ? row.destination : row.source) = peer;
    CaptureLineEnds(line.Head(), row.source, row.destination);
    if (const DataBlock* data = line.Data()) {
        row.length = std::to_string(data->Length());
        static constexpr char kDigits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < data->Length(); ++i) {
            if (i > 0) row.hex += ' ';
            row.hex += kDigits[data->Bytes()[i] >> 4];
            row.hex += kDigits[data->Bytes()[i] & 15];
        }
        row.text = Cp932ToUtf8(data->DisplayText());
    } else {
        row.text = Cp932ToUtf8(line.Head());
    }
    return row;
}

// The conversations of each capture, one a line under a header; the number of them.
std::uint64_t ListConversations(const std::vector<std::string>& files, const std::string& name,
                                std::string& out, bool& failed) {
    std::uint64_t listed = 0;
    out +=
        "Protocol\tA\tB\tPackets A>B\tBytes A>B\tData A>B\tPackets B>A\tBytes B>A\tData "
        "B>A\n";
    for (const std::string& path : files) {
        if (!LooksLikeCapture(path)) {
            Complain(name, Fill(Tr("%s: not a capture file (pcap or pcapng)"), {path}));
            failed = true;
            continue;
        }
        IndexedCapture capture;
        FileReadFault fault = capture.Open(path);
        if (fault.Ok()) fault = capture.Index();
        for (const CaptureConversation& c : capture.Conversations()) {
            ++listed;
            auto end = [](const std::string& address, std::uint16_t port) {
                return address.find(':') != std::string::npos
                           ? "[" + address + "]:" + std::to_string(port)
                           : address + ":" + std::to_string(port);
            };
            out += c.udp ? "UDP" : "TCP";
            for (const std::string& field :
                 {end(c.a, c.aPort), end(c.b, c.bPort), std::to_string(c.packets[0]),
                  std::to_string(c.bytes[0]), std::to_string(c.data[0]),
                  std::to_string(c.packets[1]), std::to_string(c.bytes[1]),
                  std::to_string(c.data[1])}) {
                out += '\t';
                out += field;
            }
            out += '\n';
        }
        if (!fault.Ok()) {
            Complain(name, FaultText(path, fault));
            if (fault.reason != FileReadFault::Reason::Grew) failed = true;
        }
    }
    return listed;
}

}  // namespace

std::string LogCommandUsage(const std::string& name) {
    return Fill(
        Tr("Usage: %s [OPTION...] FILE|FOLDER...\n"
           "Prints the lines of Kavrel's day log files that every given filter takes.\n"
           "A folder stands for its day files (YYYYMMDD_*.log) in date order. Files of\n"
           "any size are read in one pass with little memory. A capture file (pcap or\n"
           "pcapng) gives a line for each packet with data, as ログ表示 shows it.\n"
           "\n"
           "  --text STR         the text in the line or its bytes\n"
           "  --hex BYTES        the bytes (\"41 42 0d\", \"<41><42>\", \"0x41,0x42\")\n"
           "  --peer ADDR[:PORT] the peer's address, and its port\n"
           "  --channel N        channel 1 or 2\n"
           "  --kind KIND        connect, recv, send, disconnect, error, other (or the\n"
           "                     log's own tags); several with commas\n"
           "  --from TIME        lines stamped at TIME or later\n"
           "  --to TIME          lines stamped before TIME\n"
           "                     TIME: YYYY/MM/DD [hh:mm[:ss[.fff]]], or hh:mm[:ss] of any day\n"
           "  --format FORMAT    log (as the file has it, in UTF-8), csv, jsonl\n"
           "  -c, --count        print the number of matching lines only\n"
           "  --conversations    list each capture's TCP and UDP conversations: the two\n"
           "                     ends, packets, bytes and data bytes each way\n"
           "  -h, --help         show this help and exit\n"
           "      --version      show the version and exit\n"
           "\n"
           "Exit status 0: a line matched; 1: none did; 2: an error, or a file not read to\n"
           "its end. See kavrel-log(1).\n"),
        {name});
}

bool ParseLogTime(std::string_view text, std::int64_t& epoch, int& second) {
    epoch = -1;
    second = -1;
    long nanoseconds = 0;
    if (text.size() >= 5 && text[2] == ':')
        return ParseTimeOfDay(text, second, nanoseconds) && nanoseconds == 0;
    int year, month, day;
    if (text.size() < 10 || (text[4] != '/' && text[4] != '-') || text[7] != text[4] ||
        !Number(text, 0, 4, year) || !Number(text, 5, 2, month) || !Number(text, 8, 2, day) ||
        month < 1 || month > 12 || day < 1 || day > 31) {
        return false;
    }
    int daySecond = 0;
    if (text.size() > 10) {
        if ((text[10] != ' ' && text[10] != 'T') ||
            !ParseTimeOfDay(text.substr(11), daySecond, nanoseconds)) {
            return false;
        }
    }
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = daySecond / 3600;
    local.tm_min = daySecond / 60 % 60;
    local.tm_sec = daySecond % 60;
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds < 0) return false;
    epoch = static_cast<std::int64_t>(seconds) * 1000000000 + nanoseconds;
    return true;
}

int RunLogCommand(int argc, char** argv, const std::string& name, const char* version) {
    Options options;
    if (const int status = Parse(argc, argv, name, version, options); status >= 0) return status;
    std::vector<std::string> files;
    bool failed = false;
    for (const std::string& path : options.paths) {
        std::string error;
        if (!FilesOf(path, files, error)) {
            Complain(name, error);
            failed = true;
        }
    }
    std::uint64_t matched = 0;
    std::string out;
    auto flush = [&] {
        if (!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
            failed = true;
        }
        out.clear();
    };
    if (options.conversations) {
        const std::uint64_t listed = ListConversations(files, name, out, failed);
        flush();
        if (std::fflush(stdout) != 0) failed = true;
        if (failed) return 2;
        return listed > 0 ? 0 : 1;
    }
    if (options.format == Format::Csv && !options.count) {
        out += "Timestamp,Direction,Channel,Source,Destination,Length,Hex,Text\r\n";
    }
    for (const std::string& path : files) {
        FileReadFault fault;
        auto matches = [&](std::uint64_t, std::string_view record, const LogLine& line) {
            ++matched;
            LineStamp stamp;
            const std::size_t stampLength = ReadLineStamp(record, stamp);
            if (options.format == Format::Log) {
                out += Cp932ToShownText(record);
                out += '\n';
            } else {
                const Row row = RowOf(record.substr(0, stampLength - 1), line);
                if (options.format == Format::Csv) {
                    for (const std::string* field :
                         {&row.timestamp, &row.direction, &row.channel, &row.source,
                          &row.destination, &row.length, &row.hex, &row.text}) {
                        if (field != &row.timestamp) out += ',';
                        AppendCsvField(out, *field);
                    }
                    out += "\r\n";
                } else {
                    nlohmann::ordered_json object;
                    object["timestamp"] = row.timestamp;
                    object["direction"] = row.direction;
                    object["channel"] = row.channel.empty()
                                            ? nlohmann::ordered_json()
                                            : nlohmann::ordered_json(std::stoi(row.channel));
                    object["source"] = row.source;
                    object["destination"] = row.destination;
                    object["length"] = row.length.empty() ? 0 : std::stoul(row.length);
                    object["hex"] = row.hex;
                    object["text"] = row.text;
                    out += object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                    out += '\n';
                }
            }
            if (out.size() >= 1 << 16) flush();
            return true;
        };
        if (LooksLikeCapture(path)) {
            fault = FilterCapture(path, options.filter, options.count, matched, matches);
        } else {
            IndexedDayFile file;
            fault = file.Open(path);
            if (fault.Ok() && options.count) {
                std::uint64_t count = 0;
                fault = file.Count(options.filter, count);
                matched += count;
            } else if (fault.Ok()) {
                fault = file.Filter(options.filter, matches);
            }
        }
        flush();
        if (!fault.Ok()) {
            Complain(name, FaultText(path, fault));
            // A file still being written is read as it was: no error.
            if (fault.reason != FileReadFault::Reason::Grew) failed = true;
        }
    }
    if (options.count) out += std::to_string(matched) + "\n";
    flush();
    if (std::fflush(stdout) != 0) failed = true;
    if (failed) return 2;
    return matched > 0 ? 0 : 1;
}

}  // namespace kavrel
