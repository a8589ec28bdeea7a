#pragma once
// 会話: one connection's blocks, or a pair's (the client and its upstream as one
// conversation), read from the log's history as rows: when each block came, the time since
// the one before, its direction (one of two colours, as Follow Stream shows the two ends),
// its length and its bytes as the log's text or as hex rows (offset, 16 bytes, text).
//
// A block is counted once, where it was read: a connection's 受 lines are what its peer
// sent, its 送 lines what went to it. A pair's conversation takes the 受 lines of both
// ends, since each block its client sends is the one its upstream is sent. Without
// PAIRPEER every pair's upstream lines read alike; an upstream's block is this pair's when
// its client's 送 line carries the very same block (the lines of a block share it). A 送
// line of the client that carries no upstream's block shows bytes the relay itself sent
// it (typed, an automatic answer).
//
// Thread: the window's only. Update reads the history's lines that came since it last did.

#include <QAbstractTableModel>
#include <QColor>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "log/DisplayEncoding.h"
#include "log/LogHistory.h"
#include "log/LogLine.h"

namespace kavrel {

// One end as its log lines name it: channel, peer address and port (code page 932). An
// upstream's lines carry their client's "address:port" after the port when PAIRPEER is
// on; `client` names it, so that such lines of another pair's upstream are told apart.
struct ConversationEnd {
    int channel = 0;
    std::string address;
    std::string port;
    std::string client;  // a pair's upstream: its client's "address:port"; empty otherwise
    bool operator==(const ConversationEnd&) const = default;
};

class ConversationModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { kTime, kSince, kDirection, kLength, kBytes, kColumns };
    // From the end (the client of a pair, or the one connection) and to it.
    enum Direction { kFromFirst, kToFirst };

    struct Row {
        LineStamp stamp;
        std::int64_t since = -1;  // nanoseconds since the row before; -1 for the first
        Direction direction = kFromFirst;
        std::string bytes;
        DisplayStyle style = DisplayStyle::Cp932Text;
        mutable std::optional<QString> shown;  // the bytes as shown, made when first asked
        LogLine line{std::string()};           // its log line, for the CSV export
    };

    explicit ConversationModel(QObject* parent = nullptr);

    // One connection (`pairUpstream` empty) or a pair: its client and its upstream. The
    // rows start again, from the whole history at the next Update.
    void SetEnds(std::optional<ConversationEnd> first,
                 std::optional<ConversationEnd> pairUpstream = std::nullopt);
    bool IsPair() const { return upstream_.has_value(); }
    const std::optional<ConversationEnd>& First() const { return first_; }
    const std::optional<ConversationEnd>& Upstream() const { return upstream_; }
    // Lines read back from a file carry a block each: an upstream's block is then its
    // client's when its client's 送 line holds the same bytes.
    void SetLinkByBytes(bool byBytes) { linkByBytes_ = byBytes; }
    // The bytes as hex rows instead of the log's text.
    void SetHex(bool hex);
    bool Hex() const { return hex_; }
    // Takes the history's lines that came since the last Update (all after SetEnds).
    void Update(const LogHistory& history);
    // Takes one line, as Update does for each.
    void Take(const LogLine& line);

    const std::vector<Row>& Rows() const { return rows_; }
    // The colours a direction shows in: text and background.
    static QColor Foreground(Direction direction);
    static QColor Background(Direction direction);
    // The direction's name: 受/送 of one connection, client to server and back of a pair.
    QString DirectionName(Direction direction) const;
    // The bytes of a row as the view shows them.
    QString Shown(const Row& row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  private:
    // Adds the row of `line`.
    void AddRow(const LogLine& line, Direction direction);
    // An upstream line that names no client, held until its client's 送 line shows whose it
    // is; the newest this many.
    static constexpr std::size_t kPendingLines = 256;

    std::optional<ConversationEnd> first_;
    std::optional<ConversationEnd> upstream_;
    bool hex_ = false;
    std::vector<Row> rows_;
    struct Pending {
        LogLine line;  // a copy: it keeps its block, and so its identity
        bool shown;    // its lines named its client: shown already
    };
    std::deque<Pending> pending_;
    std::uint64_t seen_ = 0;  // the history's Appended() when it was last read
    bool readAll_ = true;     // the next Update reads the whole history
    bool linkByBytes_ = false;
};

}  // namespace kavrel
