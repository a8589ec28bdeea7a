#include "log/ServiceLog.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "log/LogNotices.h"
#include "log/LogStamp.h"
#include "platform/Cp932.h"
#include "platform/OwnDescription.h"

namespace kavrel {
namespace {

// The most a batch gathers for the output before it is written: a turn of a busy loop may
// log thousands of lines, and what the output cannot take at once is held until it can.
constexpr std::size_t kBatchBytes = 64 * 1024;

// The longest prefix of `text` within `limit` bytes that ends on a whole character.
std::string_view WholeCharacters(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t width =
            IsLeadByte(static_cast<unsigned char>(text[end])) && end + 1 < text.size() ? 2 : 1;
        if (end + width > limit) {
            break;
        }
        end += width;
    }
    return text.substr(0, end);
}

// One write that never waits; -1 with errno set when nothing was taken.
ssize_t WriteWithoutWaiting(int fd, std::string_view bytes, bool pollFirst) {
    if (pollFirst) {
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled <= 0 || (ready.revents & POLLOUT) == 0) {
            errno = polled < 0 ? errno : EAGAIN;
            return -1;
        }
    }
    ssize_t written;
    do {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    return written;
}

}  // namespace

ServiceLog::ServiceLog(int outputFd, std::string logDirectory, const std::int32_t& autoSave,
                       const Clock& clock)
    : outputFd_(outputFd),
      autoSave_(autoSave),
      clock_(clock),
      dailyFile_(std::move(logDirectory), clock) {
    if (::isatty(outputFd_) == 1) {
        // A terminal's description is shared with the shell, which must not find it
        // non-blocking, not even while we run; and a terminal that has some room still
        // blocks a write of more. So the log writes through a description of its own.
        ownOutput_ = ReopenForWritingNonBlocking(outputFd_);
        if (ownOutput_.IsOpen()) {
            outputFd_ = ownOutput_.Get();
        } else {
            pollFirst_ = true;  // the best left: written only when it says it has room
        }
        return;
    }
    const int flags = ::fcntl(outputFd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 &&
        ::fcntl(outputFd_, F_SETFL, flags | O_NONBLOCK) == 0) {
        originalFlags_ = flags;
    } else if (flags < 0 || (flags & O_NONBLOCK) == 0) {
        pollFirst_ = true;  // could not be made non-blocking
    }
}

ServiceLog::~ServiceLog() {
    if (WritePending() && dropped_ != 0) {
        LineTime now;
        static_cast<void>(WriteOnce(OutputLineAt(Now(now), OutputDroppedLine(dropped_))));
    }
    if (originalFlags_ >= 0) {
        static_cast<void>(::fcntl(outputFd_, F_SETFL, originalFlags_));
    }
}

void ServiceLog::SetJsonOutput(std::string instance) {
    json_ = true;
    instance_ = std::move(instance);
}

void ServiceLog::SetStampDigits(int digits) {
    stampDigits_ = digits;
    dailyFile_.SetStampDigits(digits);
}

const LineTime* ServiceLog::Now(LineTime& out) const {
    // JSON and the listeners show the milliseconds whatever the stamps show.
    const bool known = stampDigits_ == 0 && !json_ && listeners_.empty()
                           ? clock_.LocalNow(out.local)
                           : ReadLineTime(clock_, out);
    return known ? &out : nullptr;
}

std::string ServiceLog::OutputLine(const std::tm* local, std::string_view shown) const {
    if (local == nullptr) {
        return OutputLineAt(nullptr, shown);
    }
    LineTime at;
    at.local = *local;
    return OutputLineAt(&at, shown);
}

std::string ServiceLog::OutputLineAt(const LineTime* at, std::string_view shown) const {
    std::string line;
    AppendOutputLine(line, at, shown);
    return line;
}

void ServiceLog::AppendOutputLine(std::string& out, const LineTime* at, std::string_view head,
                                  const DataBlock* data) const {
    if (json_) {
        out += JsonLine(MakeLineRecord(at, head, data, instance_, table_));
        out += '\n';
        return;
    }
    // The bytes the window's list shows, and one more to see whether the last one is
    // half of a character.
    const std::string shown = ListItem(head, data, kMaxOutputBytes + 1);
    char stamp[kLongestLogStamp + 1];
    out.reserve(out.size() + kLongestLogStamp + kMaxOutputBytes * 3 / 2 + 1);
    const std::size_t stampLength =
        at != nullptr ? FormatLogStamp(at->local, at->epochNanoseconds, stampDigits_, stamp) : 0;
    out.append(stamp, stampLength);
    table_.Append(out, WholeCharacters(shown, kMaxOutputBytes));
    out += '\n';
}

void ServiceLog::AddLogLine(const char* text, std::size_t length) {
    Add(std::string_view(text, length), nullptr, nullptr);
}

void ServiceLog::AddDataLine(std::string&& head, std::shared_ptr<const DataBlock> data,
                             const LineFacts& facts) {
    Add(head, data.get(), facts.at);
}

void ServiceLog::Add(std::string_view head, const DataBlock* data, const LineTime* at) {
    LineTime now;
    const LineTime* stamp = at != nullptr ? at : Now(now);
    const bool known = stamp != nullptr;

    // The listeners first: one that took the output's place may give it back for this line.
    for (LineListener* listener : listeners_) {
        listener->Logged(stamp, head, data);
    }
    if (!outputTaken_) {
        Output(stamp, head, data);
    }

    if (autoSave_ == 0) {
        dailyFile_.Close();
        return;
    }
    if (known) {
        // The output's stamp.
        dailyFile_.AppendParts(*stamp, head,
                               data != nullptr ? data->DisplayText() : std::string_view());
        const std::string notice = dailyFile_.TakeNotice();
        if (!notice.empty()) {
            Output(stamp, notice);
        }
    }
}

void ServiceLog::Output(const LineTime* at, std::string_view head, const DataBlock* data) {
    if (batchDepth_ > 0) {
        if (batchLines_ == 0) {
            batchStamped_ = at != nullptr;
            batchTime_ = at != nullptr ? *at : LineTime{};
        }
        AppendOutputLine(batch_, at, head, data);
        ++batchLines_;
        if (batch_.size() >= kBatchBytes) {
            WriteBatch();
        }
        return;
    }
    std::string line;
    AppendOutputLine(line, at, head, data);
    WriteLines(at, line, 1);
}

void ServiceLog::WriteLines(const LineTime* at, std::string& lines, std::uint64_t count) {
    if (!WritePending()) {
        dropped_ += count;
        return;
    }
    if (dropped_ != 0) {
        lines.insert(0, OutputLineAt(at, OutputDroppedLine(dropped_)));
    }
    const ssize_t written = WriteOnce(lines);
    if (written < 0) {
        dropped_ += count;  // full (EAGAIN) or gone (EPIPE): lost for the output
        return;
    }
    dropped_ = 0;
    pending_.assign(lines, static_cast<std::size_t>(written), std::string::npos);
}

void ServiceLog::BeginBatch() {
    ++batchDepth_;
    dailyFile_.BeginBatch();
}

void ServiceLog::EndBatch() {
    if (batchDepth_ == 0 || --batchDepth_ > 0) {
        dailyFile_.EndBatch();
        return;
    }
    WriteBatch();
    dailyFile_.EndBatch();
    const std::string notice = dailyFile_.TakeNotice();
    if (!notice.empty()) {
        LineTime now;
        Output(Now(now), notice);
    }
}

void ServiceLog::WriteBatch() {
    if (batchLines_ != 0) {
        WriteLines(batchStamped_ ? &batchTime_ : nullptr, batch_, batchLines_);
        batch_.clear();
        batchLines_ = 0;
    }
}

bool ServiceLog::WritePending() {
    if (pending_.empty()) {
        return true;
    }
    const ssize_t written = WriteOnce(pending_);
    if (written > 0) {
        pending_.erase(0, static_cast<std::size_t>(written));
    }
    return pending_.empty();
}

ssize_t ServiceLog::WriteOnce(std::string_view bytes) {
    const ssize_t written = WriteWithoutWaiting(outputFd_, bytes, pollFirst_);
    // A full output takes lines again later; one without a reader or with a hung-up
    // terminal is not worth waiting for.
    gone_ = written < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    return written;
}

void ServiceLog::AddOutputText(std::string text) {
    std::uint64_t lines = 0;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    if (lines == 0) {
        return;
    }
    if (json_) {
        std::string objects;
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos;
             start = end + 1, end = text.find('\n', start)) {
            objects += JsonReportLine(std::string_view(text).substr(start, end - start), instance_);
            objects += '\n';
        }
        text = std::move(objects);
    }
    if (batchDepth_ > 0) {
        if (batchLines_ == 0) {
            batchStamped_ = Now(batchTime_) != nullptr;
        }
        batch_ += text;
        batchLines_ += lines;
        if (batch_.size() >= kBatchBytes) {
            WriteBatch();
        }
        return;
    }
    LineTime now;
    WriteLines(Now(now), text, lines);
}

bool ServiceLog::Behind() const {
    return !gone_ && (!pending_.empty() || dropped_ != 0);
}

void ServiceLog::CatchUp() {
    if (!WritePending() || dropped_ == 0) {
        return;
    }
    LineTime now;
    std::string none;
    WriteLines(Now(now), none, 0);
}

}  // namespace kavrel
