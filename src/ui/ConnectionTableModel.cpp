/*
 * Holds the latest snapshot of the relay's connections as table rows and turns their fields into
 * text, sort keys and colours when a view asks. Update brings in a snapshot with the two clock
 * readings taken along with it. Ages, start times and the stuck mark are worked out against those
 * stored readings, not the moment of painting, so a table painted twice between updates reads the
 * same. data sends display requests to Text and sorting requests to SortKey; the two switch over
 * the same columns, so a new column needs its place in both.
 */
#include "ui/ConnectionTableModel.h"

#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "platform/Cp932.h"
#include "relay/ConnectionAges.h"
#include "ui/StatusTexts.h"

namespace kavrel {
namespace {

namespace texts = status_texts;

// Decides the alignment in data. It lists the text columns, so a column added later counts as a
// number unless it is named here.
bool IsNumber(int column) {
    return column != ConnectionTableModel::kPeer && column != ConnectionTableModel::kMode &&
           column != ConnectionTableModel::kSince;
}

// The modem lines where they are known (a serial device's, or those an RFC 2217 server
// told), and the line's errors it told.
QString ModemText(const ConnectionStatus& c) {
    // Each part starts with its own space, so callers append the result directly and an empty
    // result leaves no trailing blank. With CTS on and the other two off it reads " CTS● DSR○
    // DCD○".
    QString text;
    if (c.modem.known) {
        for (const auto& [name, on] : {std::pair{"CTS", c.modem.cts}, std::pair{"DSR", c.modem.dsr},
                                       std::pair{"DCD", c.modem.dcd}}) {
            text += QString(" %1%2").arg(QString::fromLatin1(name), on ? "●" : "○");
        }
    }
    // lineErrors is a bit mask and several may be set: 0x0A is 0x08 and 0x02, which gives " FE
    // OE". The errors are shown even where the modem lines are not known.
    for (const auto& [name, bit] : {std::pair{"BRK", 0x10}, std::pair{"FE", 0x08},
                                    std::pair{"PE", 0x04}, std::pair{"OE", 0x02}}) {
        if ((c.lineErrors & bit) != 0) {
            text += QString(" %1").arg(QString::fromLatin1(name));
        }
    }
    return text;
}

// A serial device: its name, its speed, and its modem lines where it has them.
QString DeviceText(const ConnectionStatus& c) {
    // For a serial device peerAddress holds a CP932 device name, which needs converting for Qt,
    // and peerPort holds the speed.
    return QString::fromStdString(Cp932ToUtf8(c.peerAddress)) + " " +
           QString::fromUtf8(texts::kSpeed).arg(c.peerPort) + ModemText(c);
}

// Used for both the cell and its tooltip, so the two cannot differ.
QString PeerText(const ConnectionStatus& c) {
    if (c.serial) return DeviceText(c);
    // Addresses are ASCII digits, dots and colons.
    const QString address =
        QString::fromLatin1(c.peerAddress.data(), static_cast<qsizetype>(c.peerAddress.size()));
    // An IPv6 address has colons of its own, so it is bracketed to keep the port apart: "::1" with
    // port 5000 becomes "[::1]:5000".
    const QString host = address.contains(':') ? "[" + address + "]" : address;
    return host + ":" + QString::number(c.peerPort) + (c.udp ? " UDP" : "") + ModemText(c);
}

}  // namespace

// Today's connections by their time alone, older ones with their date: the column stays
// narrow while the date is still there when it matters.
QString ConnectionTableModel::SinceText(const QDateTime& since, const QDateTime& now) {
    // The whole dates are compared, year included. A connection opened at 23:59:58 on March 1
    // reads "23:59:58" that day and "03/01 23:59:58" once midnight has passed.
    return since.toString(since.date() == now.date() ? "HH:mm:ss" : "MM/dd HH:mm:ss");
}

// The samples follow the formats made in Text, grouping commas included; a change of format there
// needs one here. Only kChannel falls to the default.
QString ConnectionTableModel::SampleText(int column) {
    switch (column) {
        case kId:
            return "9999";
        case kPeer:
            return "192.168.1.10:50000";
        case kMode:  // shown only in pair mode
            return QString::fromUtf8(texts::kPair) + " ↔ #99";
        case kSince:
            return "00:00:00";
        case kBytesReceived:
        case kBytesSent:
            return "99,999,999";
        case kBlocksReceived:
        case kBlocksSent:
            return "999,999";
        case kLastReceived:
        case kLastSent:
            return QString::fromUtf8(texts::kSecondsAgo).arg("99.9");
        case kWaiting:
        case kQueued:
        case kUnanswered:
            return "9,999";
        case kReply:
        case kReplyMedian:
        case kReplyP99:
            return "999.9";
        default:
            return "9";
    }
}

// A negative count means the connection has no queue. Zero is a queue that is empty just now, and
// it still keeps the column in view.
bool ConnectionTableModel::AnyQueued() const {
    return std::any_of(rows_.begin(), rows_.end(),
                       [](const ConnectionStatus& c) { return c.queued >= 0; });
}

// pairMode and paired are separate flags: the first makes the row a pair's end, the second says
// its requests are matched with replies.
bool ConnectionTableModel::AnyInPairs() const {
    return std::any_of(rows_.begin(), rows_.end(),
                       [](const ConnectionStatus& c) { return c.pairMode; });
}

bool ConnectionTableModel::AnyPaired() const {
    return std::any_of(rows_.begin(), rows_.end(),
                       [](const ConnectionStatus& c) { return c.paired; });
}

// The locale is fixed, so digits group the same way whatever the desktop is set to: 1234567 reads
// "1,234,567".
ConnectionTableModel::ConnectionTableModel(QObject* parent)
    : QAbstractTableModel(parent), numbers_(QLocale::Japanese, QLocale::Japan) {}

// Brings the rows in step in three passes: remove or overwrite the old ones, announce the change,
// append the new ones. Ids are taken to be unique within `connections`. The clocks are stored
// first because views may ask for data as soon as a signal goes out.
void ConnectionTableModel::Update(std::vector<ConnectionStatus> connections,
                                  CounterClock::time_point now, std::time_t wallNow) {
    now_ = now;
    wallNow_ = wallNow;
    // The map points into `connections`, so that vector must not grow or shrink until the last
    // lookup is done.
    std::unordered_map<std::uint64_t, ConnectionStatus*> fresh;
    for (ConnectionStatus& c : connections) fresh.emplace(c.id, &c);

    // Goes from the last row to the first, so that an erase does not shift the rows still to be
    // visited. Each removal has its own begin and end call, which Qt needs around the change to
    // keep its indexes right.
    for (int row = static_cast<int>(rows_.size()) - 1; row >= 0; --row) {
        auto found = fresh.find(rows_[static_cast<std::size_t>(row)].id);
        if (found == fresh.end()) {
            beginRemoveRows(QModelIndex(), row, row);
            rows_.erase(rows_.begin() + row);
            endRemoveRows();
        } else {
            // The status is moved into its old row, and its id then leaves `fresh`. What remains
            // there after the loop is just the new connections.
            rows_[static_cast<std::size_t>(row)] = std::move(*found->second);
            fresh.erase(found);
        }
    }
    // The whole table is announced, since the ages move on with the clock even where no counter
    // changed. An empty table has no last row to name.
    if (!rows_.empty()) {
        emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kColumnCount - 1));
    }
    std::vector<ConnectionStatus> added;
    // Walks the vector rather than the map, so new rows keep the order they were given in.
    // Elements moved from above are skipped because their ids are gone from `fresh`.
    for (ConnectionStatus& c : connections) {
        if (fresh.count(c.id) != 0) added.push_back(std::move(c));
    }
    if (!added.empty()) {
        const int first = static_cast<int>(rows_.size());
        // Qt takes the last row inclusively: two new connections after five rows are rows 5 to 6.
        // With nothing added the range would end before it began, hence the test above.
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(added.size()) - 1);
        for (ConnectionStatus& c : added) rows_.push_back(std::move(c));
        endInsertRows();
    }
}

// The table is flat: Qt asks with a valid parent for the children of a cell, and there are none.
int ConnectionTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ConnectionTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

// A negative age stands for something that has not happened. Under a minute one decimal is shown,
// 12,340 ms as "12.3"; from a minute on whole seconds, cut off rather than rounded, 75,900 ms as
// "75".
QString ConnectionTableModel::AgoText(CounterClock::time_point then) const {
    const long long ms = MillisecondsSince(then, now_);
    if (ms < 0) return QString::fromUtf8(texts::kNever);
    const QString seconds = ms < 60'000 ? QString::number(static_cast<double>(ms) / 1000.0, 'f', 1)
                                        : numbers_.toString(ms / 1000);
    return QString::fromUtf8(texts::kSecondsAgo).arg(seconds);
}

// Milliseconds with one decimal (a reply on loopback takes well under one); the heading
// says the unit.
QString ConnectionTableModel::MillisecondsText(std::chrono::nanoseconds time) const {
    // For example 345,600 ns is 0.3456 ms and reads "0.3".
    return numbers_.toString(static_cast<double>(time.count()) / 1e6, 'f', 1);
}

// headerData indexes the headings by column number, so a column added without a heading must stop
// the build.
static_assert(std::size(status_texts::kColumns) == ConnectionTableModel::kColumnCount);

// Writes a cell as it is shown. Values that do not apply or are not there yet get the kNever text
// instead of a zero, which would read as a measurement.
QString ConnectionTableModel::Text(const ConnectionStatus& c, int column) const {
    const ConnectionCounters& n = c.counters;
    switch (column) {
        case kId:
            return QString::number(c.id);
        case kChannel:
            return QString::number(c.channel);
        case kPeer:
            return PeerText(c);
        case kMode:
            if (!c.pairMode) return QString::fromUtf8(texts::kHub);
            // A partnerId of 0 means that this end has no partner at the moment.
            return QString::fromUtf8(texts::kPair) + " " +
                   (c.partnerId == 0 ? "(" + QString::fromUtf8(texts::kNoPartner) + ")"
                                     : "↔ #" + QString::number(c.partnerId));
        case kSince:
            if (n.connectedSince == CounterClock::time_point{}) {
                return QString::fromUtf8(texts::kNever);
            }
            // connectedSince is a CounterClock time, not a calendar time. WallTimeOf converts it
            // with the pair now_ and wallNow_, which is why both must come from the same moment.
            return SinceText(
                QDateTime::fromSecsSinceEpoch(WallTimeOf(n.connectedSince, now_, wallNow_)),
                QDateTime::fromSecsSinceEpoch(wallNow_));
        case kBytesReceived:
            return numbers_.toString(static_cast<qulonglong>(n.bytesReceived));
        case kBlocksReceived:
            return numbers_.toString(static_cast<qulonglong>(n.blocksReceived));
        case kBytesSent:
            return numbers_.toString(static_cast<qulonglong>(n.bytesSent));
        case kBlocksSent:
            return numbers_.toString(static_cast<qulonglong>(n.blocksSent));
        case kLastReceived:
            return AgoText(n.lastReceived);
        case kLastSent:
            return AgoText(n.lastSent);
        case kWaiting:
            return numbers_.toString(static_cast<qulonglong>(n.bytesWaiting));
        case kReply:
        case kReplyMedian:
        case kReplyP99:
            // One test covers all three columns: without a reply there is no last, median or
            // percentile to ask for.
            if (!n.replies.Any()) return QString::fromUtf8(texts::kNever);
            return MillisecondsText(column == kReply         ? n.replies.Last()
                                    : column == kReplyMedian ? n.replies.Median()
                                                             : n.replies.Percentile(0.99));
        case kUnanswered:
            // Without pairing nothing counts as unanswered, and a 0 here would wrongly say that
            // every request got its reply.
            if (!c.paired) return QString::fromUtf8(texts::kNever);
            return numbers_.toString(static_cast<qulonglong>(n.unanswered));
        case kQueued:
            if (c.queued < 0) return QString::fromUtf8(texts::kNever);
            return numbers_.toString(static_cast<qlonglong>(c.queued));
        default:
            return {};
    }
}

// Gives the value behind the text, because as text "1,000" would sort before "9".
QVariant ConnectionTableModel::SortKey(const ConnectionStatus& c, int column) const {
    const ConnectionCounters& n = c.counters;
    // "Never" sorts as the oldest.
    auto age = [this](CounterClock::time_point then) {
        // Ascending order puts the most recent first. The negative "never" is turned into the
        // largest value, or it would come before an age of 0.
        const long long ms = MillisecondsSince(then, now_);
        return ms < 0 ? std::numeric_limits<long long>::max() : ms;
    };
    switch (column) {
        case kId:
            return QVariant::fromValue<qulonglong>(c.id);
        case kChannel:
            return c.channel;
        case kSince:
            // Only the order matters here, so the raw clock count will do without conversion to
            // calendar time.
            return QVariant::fromValue<long long>(n.connectedSince.time_since_epoch().count());
        case kBytesReceived:
            return QVariant::fromValue<qulonglong>(n.bytesReceived);
        case kBlocksReceived:
            return QVariant::fromValue<qulonglong>(n.blocksReceived);
        case kBytesSent:
            return QVariant::fromValue<qulonglong>(n.bytesSent);
        case kBlocksSent:
            return QVariant::fromValue<qulonglong>(n.blocksSent);
        case kLastReceived:
            return age(n.lastReceived);
        case kLastSent:
            return age(n.lastSent);
        case kWaiting:
            return QVariant::fromValue<qulonglong>(n.bytesWaiting);
        case kReply:
        case kReplyMedian:
        case kReplyP99: {
            // None sorts after every time.
            if (!n.replies.Any()) return QVariant::fromValue(std::numeric_limits<long long>::max());
            const ReplyTimes::Duration time = column == kReply         ? n.replies.Last()
                                              : column == kReplyMedian ? n.replies.Median()
                                                                       : n.replies.Percentile(0.99);
            // The raw count still separates times that look alike once rounded to one decimal.
            return QVariant::fromValue<long long>(time.count());
        }
        case kUnanswered:
            return QVariant::fromValue<qulonglong>(n.unanswered);
        case kQueued:
            // Kept signed, so that rows without a queue, being negative, sort below an empty
            // queue.
            return QVariant::fromValue<long long>(c.queued);
        default:
            return Text(c, column);
    }
}

QVariant ConnectionTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const ConnectionStatus& c = rows_[static_cast<std::size_t>(index.row())];
    // Judged at the stored now_, so the colour, the tooltip and kStuckRole agree until the next
    // Update.
    const bool stuck = WaitsLong(c.counters, now_);
    switch (role) {
        case Qt::DisplayRole:
            return Text(c, index.column());
        case kSortRole:
            return SortKey(c, index.column());
        case kStuckRole:
            return stuck;
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(IsNumber(index.column()) ? Qt::AlignRight | Qt::AlignVCenter
                                                                : Qt::AlignLeft | Qt::AlignVCenter);
        case Qt::BackgroundRole:
            return stuck ? QBrush(QColor(255, 200, 200)) : QVariant();
        case Qt::ForegroundRole:
            // Black goes with the pale red background, since the light text of a dark theme would
            // be hard to read on it.
            return stuck ? QBrush(Qt::black) : QVariant();
        case Qt::ToolTipRole:
            // The stuck message takes the tooltip in every column, the peer column included. Its
            // seconds are whole ones: 12,900 ms gives 12.
            if (stuck) {
                return QString::fromUtf8(texts::kStuck)
                    .arg(MillisecondsSince(c.counters.waitingSince, now_) / 1000);
            }
            // A long peer (a device's name and its lines) is elided in its cell.
            return index.column() == kPeer ? QVariant(PeerText(c)) : QVariant();
        default:
            return {};
    }
}

QVariant ConnectionTableModel::headerData(int section, Qt::Orientation orientation,
                                          int role) const {
    // Row headings and other roles keep Qt's defaults. The range test protects the direct index
    // into kColumns below.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= kColumnCount) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    return QString::fromUtf8(status_texts::kColumns[section]);
}

}  // namespace kavrel
