#pragma once
// kavreld's lines as the systemd journal's own fields (KAVREL_EVENT=, KAVREL_PEER=, ...),
// for OUTPUT=JSON while standard output is the journal's stream (the unit's): then
// `journalctl -o json` and the agents that read the journal see each line's facts without
// parsing its text, and the lines go to the journal this way in place of standard output,
// which would give each twice. Where the journal cannot be reached the lines go back to
// standard output, told once on standard error, and the relay goes on. The entries are sent
// from a thread of their own (JournalQueue.h): the relay's loop never waits on the journal.
// Thread: the relay's, as the log's.

#include <memory>
#include <string>
#include <string_view>

#include "app/JournalQueue.h"
#include "log/Cp932Utf8Table.h"
#include "log/ServiceLog.h"

namespace kavrel {

class JournalFields final : public LineListener {
  public:
    // Whether standard output is the journal's stream: JOURNAL_STREAM names its device and
    // inode, as systemd sets it for a unit whose output goes to the journal.
    static bool OutputIsJournal(int outputFd);
    // Built with the journal's library: otherwise there is nothing to send with.
    static bool Available();

    // Takes `log`'s lines from now on (its output gives them up).
    JournalFields(ServiceLog& log, std::string instance, std::string programName);
    // The same with the entries given to `send` (the tests' stand-in for the journal).
    JournalFields(ServiceLog& log, std::string instance, std::string programName,
                  JournalQueue::SendFunction send, JournalQueue::TellFunction tell,
                  JournalQueue::Bounds bounds);
    ~JournalFields() override;
    JournalFields(const JournalFields&) = delete;
    JournalFields& operator=(const JournalFields&) = delete;

    void Logged(const LineTime* at, std::string_view head, const DataBlock* data) override;
    // Sends what is queued (within the queue's bound) and tells what was dropped.
    void Stop();

  private:
    void Start(JournalQueue::SendFunction send, JournalQueue::TellFunction tell,
               JournalQueue::Bounds bounds);
    // The lines go back to standard output, told once with the system's reason `code`.
    void GiveBack(int code);

    ServiceLog& log_;
    const std::string instance_;
    const std::string programName_;
    Cp932Utf8Table table_;
    bool gone_ = false;
    std::unique_ptr<JournalQueue> queue_;
};

}  // namespace kavrel
