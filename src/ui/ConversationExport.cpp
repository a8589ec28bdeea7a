/*
 * Turns the rows of a ConversationModel into raw bytes, text, CSV or a pcap file. The first three
 * build a string and touch no file. The pcap replays the rows through CaptureFile as one
 * connection with the id 1, under a clock set to each row's time, into a temporary folder, and
 * then renames the result to the chosen path.
 */
#include "ui/ConversationExport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "log/CaptureFile.h"
#include "log/Clock.h"
#include "log/LogExport.h"
#include "log/LogSink.h"
#include "platform/Cp932.h"
#include "platform/SocketAddress.h"
#include "platform/SystemErrorText.h"

namespace kavrel {
namespace {

// The capture writer's clock: the row being written's moment, in a day fixed for the whole
// conversation, so that it goes into one file however long it ran.
class RowClock final : public Clock {
  public:
    // `day` decides the file's name and stays fixed, while the moment moves with Set.
    explicit RowClock(const std::tm& day) : day_(day) {}
    bool LocalNow(std::tm& out) const override {
        out = day_;
        return true;
    }
    // The two results may disagree on purpose: past midnight the local day is still the first one,
    // while the nanoseconds are the row's own.
    bool Now(std::tm& local, std::int64_t& epochNanoseconds) const override {
        local = day_;
        epochNanoseconds = at_;
        return true;
    }
    void Set(std::int64_t at) { at_ = at; }

  private:
    std::tm day_;
    std::int64_t at_ = 0;
};

// The writer's *ER* line, kept to say why the file could not be written.
class ErrorKept final : public LogSink {
  public:
    void AddLogLine(const char* text, std::size_t length) override {
        // Only the first line is kept; later ones may merely follow from it. An empty line
        // therefore means that no error was told.
        if (line.empty()) line.assign(text, length);
    }
    std::string line;
};

// A port that is not a number becomes 0 through atoi.
SocketAddress AddressOf(const ConversationEnd& end) {
    return SocketAddress::FromNumeric(end.address, std::atoi(end.port.c_str()));
}

}  // namespace

// The blocks are joined without a separator, so their borders cannot be found again in the result.
std::string ConversationRaw(const ConversationModel& model,
                            ConversationModel::Direction direction) {
    std::string out;
    for (const ConversationModel::Row& row : model.Rows()) {
        if (row.direction == direction) out += row.bytes;
    }
    return out;
}

std::string ConversationText(const ConversationModel& model) {
    std::string out;
    for (int r = 0; r < model.rowCount(); ++r) {
        const auto cell = [&model, r](int column) {
            return model.data(model.index(r, column)).toString().toStdString();
        };
        const std::string head =
            cell(ConversationModel::kTime) + "  " + cell(ConversationModel::kSince) + "  " +
            cell(ConversationModel::kDirection) + "  " + cell(ConversationModel::kLength) + "  ";
        // A hex dump's rows under the first, beneath its bytes.
        std::string bytes = cell(ConversationModel::kBytes);
        const std::string indent = "\n" + std::string(8, ' ');
        // Each search starts after the indent just put in; otherwise it would find that indent's
        // own newline and never end.
        for (std::size_t at = bytes.find('\n'); at != std::string::npos;
             at = bytes.find('\n', at + indent.size())) {
            bytes.replace(at, 1, indent);
        }
        // substr(1) is the indent without its newline: the dump's first row gets the same eight
        // blanks, on the heading's line.
        out += head + (model.Hex() ? indent.substr(1) : std::string()) + bytes + "\n";
    }
    return out;
}

std::string ConversationCsv(const ConversationModel& model) {
    std::vector<const LogLine*> lines;
    lines.reserve(model.Rows().size());
    // The pointers lead into the model's rows and last only while the model is unchanged.
    for (const ConversationModel::Row& row : model.Rows()) lines.push_back(&row.line);
    return ExportCsv(lines);
}

bool WriteConversationPcap(const ConversationModel& model, const std::string& path,
                           std::string& error) {
    if (!model.First()) {
        error = "会話が選ばれていません。";
        return false;
    }
    std::tm day{};
    const std::vector<ConversationModel::Row>& rows = model.Rows();
    // Without a time on the first row the current time stands in, as nanoseconds since the epoch.
    const std::int64_t first = !rows.empty() && rows.front().stamp.Known()
                                   ? rows.front().stamp.epochNanoseconds
                                   : static_cast<std::int64_t>(std::time(nullptr)) * 1000000000;
    const std::time_t seconds = static_cast<std::time_t>(first / 1000000000);
    if (::localtime_r(&seconds, &day) == nullptr) {
        error = Cp932ToUtf8(SystemErrorText(errno));
        return false;
    }
    // The writer names its file by the day: it writes into a folder of its own beside the
    // chosen file, which then takes the chosen name.
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // The folder is made beside the target because rename cannot cross file systems. A bare
    // "out.pcap" has no parent, so "." is used. mkdtemp replaces the X's in place, and `pattern`
    // is the folder's real name from then on.
    std::string pattern =
        (folder.empty() ? std::string(".") : folder.string()) + "/.kavrel-pcap-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = Cp932ToUtf8(SystemErrorText(errno));
        return false;
    }
    RowClock clock(day);
    ErrorKept errors;
    std::string written;
    {
        // The inner block ends the writer's life before its errors are read and its file is
        // renamed.
        CaptureFile capture(pattern, clock, errors);
        written = capture.PathFor(day);
        const ConversationEnd& end = *model.First();
        const SocketAddress peer = AddressOf(end);
        const SocketAddress relay =
            model.Upstream()
                ? AddressOf(*model.Upstream())
                : SocketAddress::FromNumeric(peer.Family() == AF_INET6 ? "::" : "0.0.0.0", 0);
        // Set before Opened, so that the connection starts at the first row's time and not at 0.
        clock.Set(first);
        capture.Opened(1, end.channel, peer, relay, true);
        for (const ConversationModel::Row& row : rows) {
            // A row without a time keeps the moment of the row before it.
            if (row.stamp.Known()) clock.Set(row.stamp.epochNanoseconds);
            const auto* bytes = reinterpret_cast<const unsigned char*>(row.bytes.data());
            if (row.direction == ConversationModel::kFromFirst) {
                capture.Received(1, bytes, row.bytes.size());
            } else {
                capture.Sent(1, bytes, row.bytes.size());
            }
        }
        capture.Closed(1, false);
        capture.Flush();
    }
    bool ok = errors.line.empty();
    if (!ok) {
        // An existing file at `path` is replaced by the rename, and only when the writer told no
        // error.
        error = Cp932ToUtf8(errors.line);
    } else if (::rename(written.c_str(), path.c_str()) != 0) {
        error = Cp932ToUtf8(SystemErrorText(errno));
        ok = false;
    }
    // Runs after success and failure alike. A folder that cannot be removed neither throws nor
    // changes the result.
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return ok;
}

}  // namespace kavrel
