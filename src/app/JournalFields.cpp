/*
 * Turns each log line into a list of journal fields and hands it to a JournalQueue, whose thread
 * does the sending. Start creates the queue and then takes the lines away from the log's own
 * output. When the socket check in the constructor or a later send fails, GiveBack returns them
 * for good: `gone_` is set and never cleared, and Logged does nothing from then on.
 */
#include "app/JournalFields.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "app/Translation.h"
#include "log/LineRecord.h"

#if KAVREL_JOURNAL
// An entry tells what kavreld logged, not where in its source it was sent from.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#endif

namespace kavrel {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Called on the queue's thread. Returns 0 or more on success and a negative errno on failure, the
// convention by which JournalQueue and Logged recognise a refusal.
int SendToJournal(const JournalQueue::Entry& entry) {
#if KAVREL_JOURNAL
    std::vector<iovec> parts;
    parts.reserve(entry.size());
    for (const std::string& field : entry) {
        // iovec has no const form, but the bytes are only read. The parts point into `entry`,
        // which must stay unchanged until the call returns.
        parts.push_back({const_cast<char*>(field.data()), field.size()});
    }
    return sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
#else
    (void)entry;
    // Counts as a refusal like any other, so a build without the library ends in GiveBack.
    return -ENOSYS;
#endif
}

void TellOnStandardError(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// The variable holds "device:inode" and is inherited by child processes, so its presence alone
// proves nothing: with "8:1234" the descriptor must itself be inode 1234 on device 8. Output
// redirected to a file fails this test.
bool JournalFields::OutputIsJournal(int outputFd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat status {};
    if (fstat(outputFd, &status) != 0) return false;
    return status.st_dev == device && status.st_ino == inode;
}

bool JournalFields::Available() {
    return KAVREL_JOURNAL != 0;
}

JournalFields::JournalFields(ServiceLog& log, std::string instance, std::string programName)
    : log_(log), instance_(std::move(instance)), programName_(std::move(programName)) {
    // The library drops entries without a word when the journal's socket is missing, so it
    // is looked for here.
    if (access(kJournalSocket, W_OK) != 0) {
        // No queue exists after this; `gone_` keeps Logged from reaching the null `queue_`.
        GiveBack(errno);
        return;
    }
    Start(SendToJournal, TellOnStandardError, JournalQueue::Bounds{});
}

JournalFields::JournalFields(ServiceLog& log, std::string instance, std::string programName,
                             JournalQueue::SendFunction send, JournalQueue::TellFunction tell,
                             JournalQueue::Bounds bounds)
    : log_(log), instance_(std::move(instance)), programName_(std::move(programName)) {
    Start(std::move(send), std::move(tell), bounds);
}

JournalFields::~JournalFields() {
    Stop();
}

void JournalFields::Start(JournalQueue::SendFunction send, JournalQueue::TellFunction tell,
                          JournalQueue::Bounds bounds) {
    // Copies for the callbacks to capture: they run on the queue's threads, which may outlive this
    // object when a stop times out, so capturing `this` would leave them with a dangling pointer.
    const std::string programName = programName_;
    const std::string instance = instance_;
    queue_ = std::make_unique<JournalQueue>(
        std::move(send), std::move(tell),
        [programName](std::uint64_t count) {
            return Fill(Tr("%s: %s journal entries dropped: the journal did not take them in "
                           "time"),
                        {programName, std::to_string(count)});
        },
        [programName, instance](const std::string& text) {
            return JournalQueue::Entry{"MESSAGE=" + text, "PRIORITY=4",
                                       "SYSLOG_IDENTIFIER=" + programName, "KAVREL_EVENT=dropped",
                                       "KAVREL_INSTANCE=" + instance};
        },
        bounds);
    log_.SetOutputTaken(true);
}

void JournalFields::Stop() {
    // The queue is null when the constructor gave up. A repeated call, such as the destructor's
    // after an explicit Stop, finds the queue already stopped.
    if (queue_ != nullptr) queue_->Stop();
}

void JournalFields::GiveBack(int code) {
    gone_ = true;
    log_.SetOutputTaken(false);
    std::fprintf(stderr, "%s\n",
                 Fill(Tr("%s: the journal cannot be reached (%s): the lines go to standard "
                         "output"),
                      {programName_, std::strerror(code)})
                     .c_str());
}

void JournalFields::Logged(const LineTime* at, std::string_view head, const DataBlock* data) {
    if (gone_) return;
    const LineRecord record = MakeLineRecord(at, head, data, instance_, table_);
    std::vector<std::string> fields = {
        "MESSAGE=" + record.line,
        record.event == "error" ? "PRIORITY=4" : "PRIORITY=6",
        "SYSLOG_IDENTIFIER=" + programName_,
        "KAVREL_EVENT=" + record.event,
        "KAVREL_INSTANCE=" + record.instance,
    };
    // A fact the line lacks gets no field at all, rather than an empty one or a channel 0.
    if (!record.time.empty()) fields.push_back("KAVREL_TIME=" + record.time);
    if (record.channel != 0) fields.push_back("KAVREL_CHANNEL=" + std::to_string(record.channel));
    if (!record.peer.empty()) fields.push_back("KAVREL_PEER=" + record.peer);
    if (!record.port.empty()) fields.push_back("KAVREL_PORT=" + record.port);
    if (record.hasData) {
        fields.push_back("KAVREL_BYTES=" + std::to_string(record.byteCount));
        fields.push_back("KAVREL_HEX=" + record.hex);
        fields.push_back("KAVREL_TEXT=" + record.text);
    }
    // Queued without waiting: the queue's thread sends it.
    const int result = queue_->Put(std::move(fields));
    if (result >= 0) return;
    // The journal refused an entry: this line and the rest go to standard output after all.
    queue_->Stop();
    // Put hands on a negative errno, while strerror needs the positive code.
    GiveBack(-result);
}

}  // namespace kavrel
