#include "app/LogCommand.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/Translation.h"
#include "log/DataBlock.h"
#include "log/DayFilePath.h"
#include "log/DayFileReader.h"
#include "log/IndexedCapture.h"
#include "log/IndexedDayFile.h"
#include "log/LineFields.h"
#include "log/LinesToCapture.h"
#include "log/LogExport.h"
#include "log/LogFilter.h"
#include "log/LogStamp.h"
#include "log/PastLogReader.h"
#include "platform/Cp932.h"

namespace kavrel {
namespace {

enum class Format { Log, Csv, Jsonl, Raw, Pcap };

struct Options {
    DayFileFilter filter;
    Format format = Format::Log;
    bool count = false;
    bool conversations = false;  // list a capture's conversations instead of lines
    bool filtered = false;       // a filter or a format was given
    bool follow = false;         // the last day file followed as it grows, and the next day's
    unsigned rawKind = 0;        // --format raw: kKindReceived or kKindSent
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
    {"解析", kKindDecoded},
    {"decoded", kKindDecoded},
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

int CheckFormat(const std::string& name, Options& options);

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
        if (arg == "--follow" || arg == "-f") {
            options.follow = true;
            continue;
        }
        std::string value;
        const std::size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        } else if (arg == "--text" || arg == "--hex" || arg == "--peer" || arg == "--channel" ||
                   arg == "--kind" || arg == "--from" || arg == "--to" || arg == "--format" ||
                   arg == "--field") {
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
        } else if (arg == "--field") {
            if (!ParseDecodedField(value, options.filter.lines.field)) {
                Complain(name, Fill(Tr("--field: \"%s\" is not KEY or KEY=VALUE (fc=3, addr=100, "
                                       "exc)"),
                                    {value}));
                return 2;
            }
        } else if (arg == "--format") {
            if (value == "log") {
                options.format = Format::Log;
            } else if (value == "csv") {
                options.format = Format::Csv;
            } else if (value == "jsonl") {
                options.format = Format::Jsonl;
            } else if (value == "raw") {
                options.format = Format::Raw;
            } else if (value == "pcap") {
                options.format = Format::Pcap;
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
    if (options.conversations && (options.filtered || options.count || options.follow)) {
        Complain(name, Tr("--conversations takes no filter, format or --count (see --help)"));
        return 2;
    }
    return CheckFormat(name, options);
}

// The formats' and --follow's own needs; -1 to go on, else the exit status.
int CheckFormat(const std::string& name, Options& options) {
    if (options.format == Format::Raw) {
        // One connection's one way: its peer with its port and one of the two directions.
        const unsigned kinds = options.filter.lines.kinds;
        if (options.filter.lines.connection.empty() ||
            (kinds != kKindReceived && kinds != kKindSent)) {
            Complain(name, Tr("--format raw needs --peer ADDR:PORT and --kind recv or --kind "
                              "send (see --help)"));
            return 2;
        }
        options.rawKind = kinds;
        // Another capture's lines have no kind: their ends tell the way (RawTakes).
        options.filter.lines.kinds = kKindReceived | kKindSent | kKindOther;
    }
    if (options.format == Format::Pcap && !options.count && ::isatty(STDOUT_FILENO) == 1) {
        Complain(name, Tr("--format pcap writes a capture file: send standard output to a file "
                          "or a program"));
        return 2;
    }
    if (options.follow && (options.count || options.format == Format::Pcap)) {
        Complain(name, Tr("--follow cannot be used with --count or --format pcap"));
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

// The epoch nanoseconds of the local midnight that begins the day file `name`'s day, and
// of the next one.
bool DayOfFile(std::string_view name, std::int64_t& start, std::int64_t& end) {
    std::tm local{};
    local.tm_year = std::atoi(std::string(name.substr(0, 4)).c_str()) - 1900;
    local.tm_mon = std::atoi(std::string(name.substr(4, 2)).c_str()) - 1;
    local.tm_mday = std::atoi(std::string(name.substr(6, 2)).c_str());
    local.tm_isdst = -1;
    std::tm next = local;
    ++next.tm_mday;
    const std::time_t a = std::mktime(&local);
    const std::time_t b = std::mktime(&next);
    if (a == static_cast<std::time_t>(-1) || b == static_cast<std::time_t>(-1)) return false;
    start = static_cast<std::int64_t>(a) * 1000000000;
    end = static_cast<std::int64_t>(b) * 1000000000;
    return true;
}

// Whether a folder's day file `name` holds a day the filter's dates reach.
bool DayInRange(std::string_view name, const DayFileFilter& filter) {
    std::int64_t start, end;
    if ((filter.from < 0 && filter.to < 0) || !DayOfFile(name, start, end)) return true;
    return (filter.to < 0 || start < filter.to) && (filter.from < 0 || end > filter.from);
}

// The next day's file beside the day file `path` ("20240131_Duvane.log" to
// "20240201_Duvane.log"); empty for a path of no day file's name.
std::string NextDayFile(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view name = std::string_view(path).substr(base);
    if (!IsDayFileName(name)) return std::string();
    std::int64_t start, end;
    if (!DayOfFile(name, start, end)) return std::string();
    // Noon of the next day: a day of 23 or 25 hours still lands on its date.
    const std::time_t noon = static_cast<std::time_t>(end / 1000000000 + 12 * 3600);
    std::tm local{};
    if (localtime_r(&noon, &local) == nullptr) return std::string();
    char date[40];
    std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return path.substr(0, base) + date + std::string(name.substr(8));
}

// The files a path names: a folder's day files in date order (of the days the filter's
// dates reach), else the path itself.
bool FilesOf(const std::string& path, const DayFileFilter& filter, std::vector<std::string>& files,
             std::string& error) {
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
        if (IsDayFileName(entry->d_name) && DayInRange(entry->d_name, filter)) {
            names.emplace_back(entry->d_name);
        }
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
                            std::uint64_t& matched, const IndexedDayFile::Found& matches,
                            const IndexedDayFile::Progress& progress) {
    IndexedCapture capture;
    FileReadFault fault = capture.Open(path);
    if (!fault.Ok()) return fault;
    return capture.Filter(
        filter,
        [&](std::uint64_t number, const LogLine& line) {
            if (count) {
                ++matched;
                return true;
            }
            const std::string record = CaptureRecord(line);
            return matches(number, record, line);
        },
        nullptr, progress);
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
    std::string timestamp, direction, channel, source, destination, length, hex, text, decoded;
};

// "n=address(port)" of a line with its tag (four bytes: "->受", "解析"): a 解析 line and the
// Received line it decodes have the same.
std::string_view PeerPart(std::string_view head) {
    const std::size_t close = head.find(')', 7);
    return close == std::string_view::npos ? std::string_view() : head.substr(4, close - 3);
}

// The summary of line `number` when it is the 解析 line of a Received line whose PeerPart is
// `peer`; empty otherwise.
std::string DecodedAt(const IndexedDayFile& file, std::uint64_t number, std::string_view peer) {
    std::string record;
    if (!file.Record(number, record)) return std::string();
    LineStamp stamp;
    const std::string_view head = std::string_view(record).substr(ReadLineStamp(record, stamp));
    if (PeerPart(head) != peer) return std::string();
    return Cp932ToUtf8(DecodedSummary(head));
}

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

// Whether a line goes into --format raw: of the way asked, the peer's own lines by their
// kind, another capture's by which of its ends is the peer.
bool RawTakes(const LogLine& line, const Options& options) {
    const LineFields fields = ReadLineFields(line.Head());
    if (fields.kind == LineKind::Received || fields.kind == LineKind::Sent) {
        return (MaskOf(fields.kind) & options.rawKind) != 0;
    }
    std::string from, to;
    CaptureLineEnds(line.Head(), from, to);
    const std::string& peer = options.filter.lines.connection;
    return options.rawKind == kKindReceived ? from == peer : to == peer;
}

// "<name>: <file> <n>%" over itself on a terminal's standard error, at most five times a
// second; nothing when standard error is no terminal, or when the lines go to the same
// terminal (`quiet`).
class ProgressLine {
  public:
    ProgressLine(const std::string& name, const std::string& path, std::uint64_t size, bool quiet)
        : name_(name), path_(path), size_(size), shown_(!quiet && ::isatty(STDERR_FILENO) == 1) {}
    ~ProgressLine() { Clear(); }
    void Clear() {
        if (drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }
    void operator()(std::uint64_t read) {
        if (!shown_ || size_ == 0) return;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t ms =
            static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        if (last_ >= 0 && ms - last_ < 200) return;
        last_ = ms;
        std::fprintf(stderr, "\r\033[K%s: %s %llu%%", name_.c_str(), path_.c_str(),
                     static_cast<unsigned long long>(read * 100 / size_));
        drawn_ = true;
    }

  private:
    std::string name_, path_;
    std::uint64_t size_;
    bool shown_;
    bool drawn_ = false;
    std::int64_t last_ = -1;
};

// The size of the file at `path`, 0 when unknown.
std::uint64_t SizeOf(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// --format pcap: the lines go to a capture file of its own, then to standard output.
class PcapOutput {
  public:
    bool Start(std::string& error) {
        const char* folder = std::getenv("TMPDIR");
        path_ = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                "/kavrel-log-XXXXXX";
        const int fd = ::mkstemp(path_.data());
        if (fd < 0) {
            error = Fill(Tr("%s: cannot open: %s"), {path_, std::strerror(errno)});
            path_.clear();
            return false;
        }
        ::close(fd);
        writer_ = std::make_unique<LinesToCapture>(path_);
        return true;
    }
    ~PcapOutput() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    void Add(const LogLine& line) { writer_->Add(line); }
    // Writes the capture to standard output.
    bool Finish(std::string& error) {
        std::string written;
        if (!writer_->Finish(written)) {
            error = Cp932ToUtf8(written);
            return false;
        }
        writer_.reset();  // closes the file
        std::FILE* file = std::fopen(path_.c_str(), "rbe");
        if (file == nullptr) {
            error = Fill(Tr("%s: cannot open: %s"), {path_, std::strerror(errno)});
            return false;
        }
        std::vector<char> buffer(1 << 16);
        bool ok = true;
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
            if (std::fwrite(buffer.data(), 1, n, stdout) != n) ok = false;
        }
        std::fclose(file);
        return ok;
    }

  private:
    std::string path_;
    std::unique_ptr<LinesToCapture> writer_;
};

// The path of today's day file in the folder `folder` once it is there (waited for);
// empty when the clock cannot tell the day.
std::string TodaysDayFile(const std::string& folder) {
    for (;;) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) == nullptr) return std::string();
        const std::string path = DayFilePath(folder, local, ".log");
        struct stat info;
        if (path.empty()) return std::string();
        if (::stat(path.c_str(), &info) == 0) return path;
        timespec pause{0, 200 * 1000 * 1000};
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
}

// The lines of `file` that `filter` takes, each given to `matches`; with `appended`, of the
// lines appended since the last read. A decoded field is sought through FilterDayFileLines
// (a Received line matches by the 解析 line after it); the filter's peer address alone and
// its times are then checked on each line it gives.
FileReadFault FilterLines(IndexedDayFile& file, const DayFileFilter& filter,
                          const IndexedDayFile::Found& matches,
                          const IndexedDayFile::Progress& progress, bool appended) {
    if (filter.lines.field.key.empty()) {
        return appended ? file.FilterAppended(filter, matches)
                        : file.Filter(filter, matches, nullptr, progress);
    }
    std::atomic<bool> stop{false};
    std::string record;
    return FilterDayFileLines(
        file, filter.lines, &stop,
        [&](std::uint64_t number) {
            LogLine line{std::string()};
            if (stop || !file.Record(number, record) || !file.Line(number, line)) return;
            if (!filter.TakesStamp(line.Stamp())) return;
            if (!filter.address.empty() && ReadLineFields(line.Head()).address != filter.address) {
                return;
            }
            if (!matches(number, record, line)) stop = true;
        },
        appended);
}

// Follows the day file `file` (at `path`, read to its end) as it grows, and on to the next
// day's file once that appears, until the program is ended; each pass is flushed at once.
// Returns only on a fault, told.
void Follow(IndexedDayFile& file, std::string path, const Options& options, const std::string& name,
            const IndexedDayFile::Found& matches, const std::function<void()>& flush) {
    auto quiet = [](const FileReadFault& fault) {
        return fault.Ok() || fault.reason == FileReadFault::Reason::Grew ||
               fault.reason == FileReadFault::Reason::CutLine;
    };
    for (;;) {
        FileReadFault fault = FilterLines(file, options.filter, matches, {}, true);
        flush();
        if (!quiet(fault)) {
            Complain(name, FaultText(path, fault));
            return;
        }
        const std::string next = NextDayFile(path);
        struct stat info;
        if (!next.empty() && ::stat(next.c_str(), &info) == 0) {
            // What the old day's writer wrote before midnight, then the new day.
            fault = FilterLines(file, options.filter, matches, {}, true);
            flush();
            path = next;
            fault = file.Open(path);
            if (fault.Ok()) fault = FilterLines(file, options.filter, matches, {}, false);
            flush();
            if (!quiet(fault)) {
                Complain(name, FaultText(path, fault));
                return;
            }
            continue;
        }
        // A poll a fifth of a second: a line shows within it, and an idle file costs nothing.
        timespec pause{0, 200 * 1000 * 1000};
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace

std::string LogCommandUsage(const std::string& name) {
    return Fill(
        Tr("Usage: %s [OPTION...] FILE|FOLDER...\n"
           "Prints the lines of Kavrel's day log files that every given filter takes.\n"
           "A folder stands for its day files (YYYYMMDD_*.log) in date order. Files of\n"
           "any size are read in one pass with little memory. A capture file (pcap or\n"
           "pcapng) gives a line for each packet with data, as ログ表示 shows it. With\n"
           "dates in --from and --to, a folder's files of other days are not read.\n"
           "\n"
           "  --text STR         the text in the line or its bytes\n"
           "  --hex BYTES        the bytes (\"41 42 0d\", \"<41><42>\", \"0x41,0x42\")\n"
           "  --peer ADDR[:PORT] the peer's address, and its port\n"
           "  --channel N        channel 1 or 2\n"
           "  --kind KIND        connect, recv, send, disconnect, error, decoded, other (or\n"
           "                     the log's own tags); several with commas\n"
           "  --from TIME        lines stamped at TIME or later\n"
           "  --to TIME          lines stamped before TIME\n"
           "                     TIME: YYYY/MM/DD [hh:mm[:ss[.fff]]], or hh:mm[:ss] of any day\n"
           "  --field KEY[=VALUE] a decoded message's field (fc=3, addr=100), or that it has\n"
           "                     the field (exc); a received line matches by its 解析 line\n"
           "  --format FORMAT    log (as the file has it, in UTF-8), csv, jsonl; raw: the\n"
           "                     bytes of one connection's one way (with --peer ADDR:PORT\n"
           "                     and --kind recv or send); pcap: a day file's connections\n"
           "                     as a capture file\n"
           "  -c, --count        print the number of matching lines only\n"
           "  -f, --follow       go on with the last day file as it grows, and with the\n"
           "                     next day's file once it appears, until interrupted\n"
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
        if (!FilesOf(path, options.filter, files, error)) {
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
    if (options.follow && files.empty() && options.paths.size() == 1 && !failed) {
        // A log folder without a day file yet: today's is followed once it is made.
        const std::string today = TodaysDayFile(options.paths[0]);
        if (today.empty()) return 1;
        files.push_back(today);
    }
    if (options.conversations) {
        const std::uint64_t listed = ListConversations(files, name, out, failed);
        flush();
        if (std::fflush(stdout) != 0) failed = true;
        if (failed) return 2;
        return listed > 0 ? 0 : 1;
    }
    if (options.format == Format::Csv && !options.count) {
        out += "Timestamp,Direction,Channel,Source,Destination,Length,Hex,Text,Decoded\r\n";
    }
    // A Received row's Decoded is the summary of the 解析 line right after it. The filter
    // takes 解析 lines too where it takes Received ones (they share its other fields), and
    // prints them only if asked; a text, bytes or time filter may pass a 解析 line over,
    // which is then read by its number.
    const unsigned asked = options.filter.lines.kinds;
    const bool rows =
        (options.format == Format::Csv || options.format == Format::Jsonl) && !options.count;
    if (rows && (asked & kKindReceived) != 0) options.filter.lines.kinds |= kKindDecoded;
    const bool printDecoded = (asked & kKindDecoded) != 0;
    const bool lookUp = !options.filter.lines.text.empty() || !options.filter.lines.bytes.empty() ||
                        options.filter.from >= 0 || options.filter.to >= 0 ||
                        options.filter.fromSecond >= 0 || options.filter.toSecond >= 0;
    auto emit = [&](const Row& row) {
        if (options.format == Format::Csv) {
            for (const std::string* field :
                 {&row.timestamp, &row.direction, &row.channel, &row.source, &row.destination,
                  &row.length, &row.hex, &row.text, &row.decoded}) {
                if (field != &row.timestamp) out += ',';
                AppendCsvField(out, *field);
            }
            out += "\r\n";
            return;
        }
        nlohmann::ordered_json object;
        object["timestamp"] = row.timestamp;
        object["direction"] = row.direction;
        object["channel"] = row.channel.empty() ? nlohmann::ordered_json()
                                                : nlohmann::ordered_json(std::stoi(row.channel));
        object["source"] = row.source;
        object["destination"] = row.destination;
        object["length"] = row.length.empty() ? 0 : std::stoul(row.length);
        object["hex"] = row.hex;
        object["text"] = row.text;
        object["decoded"] = row.decoded;
        out += object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += '\n';
    };
    PcapOutput pcap;
    if (options.format == Format::Pcap && !options.count) {
        std::string error;
        if (!pcap.Start(error)) {
            Complain(name, error);
            return 2;
        }
    }
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string& path = files[f];
        FileReadFault fault;
        // The day file a passed-over 解析 line is looked up in (none for a capture).
        const IndexedDayFile* lookIn = nullptr;
        // The Received row waiting for the line after it, its number and PeerPart.
        std::optional<Row> waiting;
        std::uint64_t waitingNumber = 0;
        std::string waitingPeer;
        auto release = [&](std::optional<std::string_view> next) {
            if (!waiting) return;
            if (next) {
                if (PeerPart(*next) == waitingPeer) {
                    waiting->decoded = Cp932ToUtf8(DecodedSummary(*next));
                }
            } else if (lookUp && lookIn != nullptr) {
                waiting->decoded = DecodedAt(*lookIn, waitingNumber + 1, waitingPeer);
            }
            emit(*waiting);
            waiting.reset();
        };
        auto matches = [&](std::uint64_t number, std::string_view record, const LogLine& line) {
            if (options.format == Format::Raw) {
                if (!RawTakes(line, options)) return true;
                ++matched;
                if (!options.count && line.Data() != nullptr) {
                    out.append(reinterpret_cast<const char*>(line.Data()->Bytes()),
                               line.Data()->Length());
                    if (out.size() >= 1 << 16) flush();
                }
                return true;
            }
            const LineKind kind = ReadLineFields(line.Head()).kind;
            if (waiting) {
                release(number == waitingNumber + 1 ? std::optional<std::string_view>(line.Head())
                                                    : std::nullopt);
            }
            if (kind == LineKind::Decoded && !printDecoded) return true;
            ++matched;
            if (options.format == Format::Pcap) {
                pcap.Add(line);
                return true;
            }
            LineStamp stamp;
            const std::size_t stampLength = ReadLineStamp(record, stamp);
            if (options.format == Format::Log) {
                out += Cp932ToShownText(record);
                out += '\n';
            } else {
                Row row = RowOf(record.substr(0, stampLength - 1), line);
                row.decoded = Cp932ToUtf8(DecodedSummary(line.Head()));
                if (kind == LineKind::Received) {
                    waiting = std::move(row);
                    waitingNumber = number;
                    waitingPeer = std::string(PeerPart(line.Head()));
                } else {
                    emit(row);
                }
            }
            if (out.size() >= 1 << 16) flush();
            return true;
        };
        const bool last = f + 1 == files.size();
        ProgressLine progress(name, path, SizeOf(path),
                              !options.count && ::isatty(STDOUT_FILENO) == 1);
        if (LooksLikeCapture(path)) {
            if (options.format == Format::Pcap) {
                Complain(name,
                         Fill(Tr("%s: --format pcap converts day files, not captures"), {path}));
                failed = true;
                continue;
            }
            if (options.follow && last) {
                Complain(name, Fill(Tr("%s: --follow follows day files, not captures"), {path}));
                return 2;
            }
            // Raw bytes are counted as lines are, by RawTakes.
            fault =
                FilterCapture(path, options.filter, options.count && options.format != Format::Raw,
                              matched, matches, std::ref(progress));
        } else {
            IndexedDayFile file;
            lookIn = &file;
            fault = file.Open(path);
            const bool field = !options.filter.lines.field.key.empty();
            if (fault.Ok() && options.count && options.format != Format::Raw && field) {
                // The lines that would be printed.
                fault = FilterLines(
                    file, options.filter,
                    [&](std::uint64_t, std::string_view, const LogLine& line) {
                        if (printDecoded || ReadLineFields(line.Head()).kind != LineKind::Decoded) {
                            ++matched;
                        }
                        return true;
                    },
                    std::ref(progress), false);
            } else if (fault.Ok() && options.count && options.format != Format::Raw) {
                std::uint64_t count = 0;
                fault = file.Count(options.filter, count, nullptr, std::ref(progress));
                matched += count;
            } else if (fault.Ok()) {
                fault = FilterLines(file, options.filter, matches, std::ref(progress), false);
            }
            if (options.follow && last &&
                (fault.Ok() || fault.reason == FileReadFault::Reason::Grew ||
                 fault.reason == FileReadFault::Reason::CutLine)) {
                // A row waits for its 解析 line no longer than until the next look at the file.
                release(std::nullopt);
                flush();
                progress.Clear();
                Follow(file, path, options, name, matches, [&] {
                    release(std::nullopt);
                    flush();
                    std::fflush(stdout);
                });
                return 2;
            }
            release(std::nullopt);
            lookIn = nullptr;
        }
        release(std::nullopt);
        flush();
        if (!fault.Ok()) {
            Complain(name, FaultText(path, fault));
            // A file still being written is read as it was: no error.
            if (fault.reason != FileReadFault::Reason::Grew) failed = true;
        }
    }
    if (options.count) out += std::to_string(matched) + "\n";
    flush();
    if (options.format == Format::Pcap && !options.count) {
        std::string error;
        if (!pcap.Finish(error)) {
            Complain(name, error);
            failed = true;
        }
    }
    if (std::fflush(stdout) != 0) failed = true;
    if (failed) return 2;
    return matched > 0 ? 0 : 1;
}

}  // namespace kavrel
