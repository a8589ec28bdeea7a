#include "app/JournalFields.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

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
        GiveBack(errno);
        return;
    }
    log_.SetOutputTaken(true);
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
    if (!record.time.empty()) fields.push_back("KAVREL_TIME=" + record.time);
    if (record.channel != 0) fields.push_back("KAVREL_CHANNEL=" + std::to_string(record.channel));
    if (!record.peer.empty()) fields.push_back("KAVREL_PEER=" + record.peer);
    if (!record.port.empty()) fields.push_back("KAVREL_PORT=" + record.port);
    if (record.hasData) {
        fields.push_back("KAVREL_BYTES=" + std::to_string(record.byteCount));
        fields.push_back("KAVREL_HEX=" + record.hex);
        fields.push_back("KAVREL_TEXT=" + record.text);
    }
    int result = -ENOSYS;
#if KAVREL_JOURNAL
    std::vector<iovec> parts;
    for (std::string& field : fields) parts.push_back({field.data(), field.size()});
    result = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
#endif
    if (result >= 0) return;
    // This line and the rest go to standard output after all.
    GiveBack(-result);
}

}  // namespace kavrel
