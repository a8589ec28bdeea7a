/*
 * Replays parsed log lines into the capture writer as connection events. Add sets the shared clock
 * to the line's own time before it calls the writer, so the stamps come from the log and not from
 * the present. A map from channel, address and port to a connection number ties later lines to the
 * stream they belong to; Finish flushes and reports the first error collected on the way.
 */
#include "log/LinesToCapture.h"

#include <cstdlib>
#include <ctime>

#include "log/LineFields.h"
#include "log/LineTime.h"

namespace kavrel {

// The time of the line being written, for the writer's stamps.
class LinesToCapture::LineClock : public Clock {
  public:
    // Add must fill this before each call to the writer.
    LineTime at;
    bool LocalNow(std::tm& out) const override {
        out = at.local;
        return true;
    }
    bool Now(std::tm& local, std::int64_t& epochNanoseconds) const override {
        local = at.local;
        epochNanoseconds = at.epochNanoseconds;
        return true;
    }
};

class LinesToCapture::Errors : public LogSink {
  public:
    // Later messages are dropped, so Finish can report where the trouble began.
    std::string first;
    void AddLogLine(const char* text, std::size_t length) override {
        if (first.empty()) first.assign(text, length);
    }
};

LinesToCapture::LinesToCapture(const std::string& path)
    : clock_(std::make_unique<LineClock>()),
      errors_(std::make_unique<Errors>()),
      capture_(std::make_unique<CaptureFile>(std::string(), *clock_, *errors_)) {
    // The clock and error sink are declared before the writer, so they are built before it and
    // destroyed after it.
    capture_->WriteTo(path);
}

// Defined here because the unique_ptr members need the complete LineClock and Errors types to
// delete them.
LinesToCapture::~LinesToCapture() = default;

void LinesToCapture::Add(const LogLine& line) {
    const LineFields fields = ReadLineFields(line.Head());
    // Without an address there is no stream to assign the line to, and without a stamp no time to
    // give it.
    if (fields.address.empty() || !line.Stamp().Known()) return;
    if (fields.kind != LineKind::Connected && fields.kind != LineKind::Disconnected &&
        fields.kind != LineKind::Received && fields.kind != LineKind::Sent) {
        return;
    }
    const std::time_t seconds =
        static_cast<std::time_t>(line.Stamp().epochNanoseconds / 1000000000);
    // Fills the clock's local time in place; the nanoseconds below keep the fraction that the
    // whole seconds lose.
    if (localtime_r(&seconds, &clock_->at.local) == nullptr) return;
    clock_->at.epochNanoseconds = line.Stamp().epochNanoseconds;
    // A pair's upstream field "4001/127.0.0.1:53786" names its own port first.
    const std::string port(fields.port.substr(0, fields.port.find('/')));
    const std::string key =
        std::to_string(fields.channel) + ' ' + std::string(fields.address) + ' ' + port;
    auto open = open_.find(key);
    if (fields.kind == LineKind::Disconnected) {
        // A close without a known opening, as at the start of a cut file, writes nothing.
        if (open != open_.end()) {
            capture_->Closed(open->second, false);
            open_.erase(open);
        }
        return;
    }
    if (open == open_.end() || fields.kind == LineKind::Connected) {
        // A new connection line for a key still open means its closing line is absent, so the old
        // stream is ended first.
        if (open != open_.end()) capture_->Closed(open->second, false);
        const SocketAddress peer =
            SocketAddress::FromNumeric(std::string(fields.address), std::atoi(port.c_str()));
        // Text that gives no numeric address cannot name a peer, so the line is skipped before a
        // number is used up.
        if (peer.Empty()) return;
        const std::uint64_t id = next_++;
        // Replaces the old number when the key was still present, and gives the iterator used for
        // the data below.
        open = open_.insert_or_assign(key, id).first;
        capture_->Opened(id, fields.channel, peer, SocketAddress::Any(peer.Family(), 0),
                         fields.channel != 2);
    }
    const DataBlock* data = line.Data();
    // Connection lines end here, as do lines with an empty block.
    if (data == nullptr || data->Length() == 0) return;
    if (fields.kind == LineKind::Received) {
        capture_->ReceivedAt(open->second, data->Bytes(), data->Length(), clock_->at);
    } else if (fields.kind == LineKind::Sent) {
        capture_->Sent(open->second, data->Bytes(), data->Length());
    }
}

bool LinesToCapture::Finish(std::string& error) {
    // Flushing comes first, since buffered data may fail only when it is written.
    capture_->Flush();
    error = errors_->first;
    return error.empty();
}

}  // namespace kavrel
