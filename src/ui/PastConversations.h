#pragma once
// 会話's past conversations: the connections a run of log lines shows, each found by its 接続
// and 切断 lines (channel, address, port, when), a pair's two halves as one. The lines come
// from the history or a day file, numbered in their order; a connection's conversation is
// then the data lines between its 接続 line and its last 切断 line.
//
// A pair's upstream is linked to its client by the client its lines name (PAIRPEER=1);
// without that, and when the relay ran in pair mode, by the order they opened in: each
// client's upstream is opened right after it was accepted, so an upstream's 接続 line
// belongs to the oldest client of the other channel still without one.
//
// Any thread; one finder per thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log/FileReadFault.h"
#include "log/LogLine.h"
#include "ui/ConversationModel.h"

namespace kavrel {

struct PastConnection {
    ConversationEnd first;  // the one connection, or a pair's client
    std::optional<ConversationEnd> upstream;
    LineStamp opened;
    LineStamp closed;            // unknown while the source shows no 切断 line for it
    std::uint64_t fromLine = 0;  // its 接続 line's number
    std::uint64_t toLine = 0;    // its last 切断 line's number; 0: still open
    int endsOpen = 0;            // its ends whose 切断 line has not come
    bool Open() const { return endsOpen > 0; }
};

class PastConnectionFinder {
  public:
    // `pairMode`: link the halves of a pair by their order when their lines do not name
    // their client.
    explicit PastConnectionFinder(bool pairMode) : pairMode_(pairMode) {}
    // Line `number` of the source; numbers grow.
    void Take(std::uint64_t number, const LogLine& line);
    // Every connection found, in the order they opened; a pair once.
    const std::vector<PastConnection>& Connections() const { return found_; }

  private:
    void Close(std::uint64_t number, const LineStamp& stamp, const ConversationEnd& end);
    struct Waiting {
        ConversationEnd end;
        std::uint64_t number;
        LineStamp stamp;
    };
    struct Open {
        std::size_t entry;  // in found_
        bool upstream;      // a pair's upstream end
    };
    std::vector<PastConnection> found_;
    std::vector<Open> open_;  // the ends whose 切断 line has not come, oldest first
    // Upstream 切断 lines that more than one pair's upstream could have written.
    std::vector<Waiting> waiting_;
    bool pairMode_;
};

// The connections of the day file at `path`, read through without holding it whole.
FileReadFault ReadPastConnections(const std::string& path, bool pairMode,
                                  std::vector<PastConnection>& out,
                                  const std::atomic<bool>* stop = nullptr);
// The data lines of `connection` in the day file at `path`, from its 接続 to its last 切断.
FileReadFault ReadPastLines(const std::string& path, const PastConnection& connection,
                            std::vector<LogLine>& out, const std::atomic<bool>* stop = nullptr);

// The text 会話's choice shows for a past connection: its times, its ends.
std::string PastConnectionText(const PastConnection& connection);

}  // namespace kavrel
