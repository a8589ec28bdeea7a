/*
 * Picks one conversation out of the log and shows it as table rows, either a single connection or
 * a client joined with its upstream. SetEnds chooses the ends and empties the table; the next
 * Update then reads the whole history, and later ones only the lines appended since. Take decides
 * for each line whether it belongs and in which direction, holding upstream lines in pending_
 * until the client's matching line comes. AddRow copies the bytes and measures the time since the
 * previous row. The text of a cell is made when first asked for and kept until the hex switch
 * changes.
 */
#include "ui/ConversationModel.h"

#include <algorithm>

#include "log/DataBlock.h"
#include "log/LineFields.h"
#include "platform/Cp932.h"
#include "ui/ByteViewText.h"

namespace kavrel {
namespace {

// In column order, since headerData picks a heading by its section number.
const char* const kHeadings[] = {"時刻", "前から", "向き", "長さ", "内容"};

// Whether `fields` name `end`: its channel, address and own port, and for an upstream whose
// lines name their client, that client.
bool Names(const LineFields& fields, const ConversationEnd& end) {
    if (fields.channel != end.channel || fields.address != end.address) return false;
    // The port field is either "5000" or "5000/50123", own port and then client. Without a slash
    // find gives npos, and substr(0, npos) is the whole field. The client is compared only when
    // both the line and `end` name one.
    const std::string_view field = fields.port;
    const std::size_t slash = field.find('/');
    if (field.substr(0, slash) != end.port) return false;
    return slash == std::string_view::npos || end.client.empty() ||
           field.substr(slash + 1) == end.client;
}

// Three decimals keep microseconds: 1,234,567 ns reads "1.235 ms".
QString Milliseconds(std::int64_t nanoseconds) {
    return QString::number(static_cast<double>(nanoseconds) / 1e6, 'f', 3) + " ms";
}

}  // namespace

ConversationModel::ConversationModel(QObject* parent) : QAbstractTableModel(parent) {}

void ConversationModel::SetEnds(std::optional<ConversationEnd> first,
                                std::optional<ConversationEnd> pairUpstream) {
    // Setting the same ends again keeps the rows, so callers need not check for a change.
    if (first == first_ && pairUpstream == upstream_) return;
    beginResetModel();
    first_ = std::move(first);
    // An upstream has no meaning without a first end and is dropped then.
    upstream_ = first_ ? std::move(pairUpstream) : std::nullopt;
    rows_.clear();
    pending_.clear();
    readAll_ = true;
    endResetModel();
}

void ConversationModel::SetHex(bool hex) {
    if (hex == hex_) return;
    beginResetModel();
    hex_ = hex;
    // The cached texts were made for the other setting. The bytes stay, so the log need not be
    // read again.
    for (const Row& row : rows_) row.shown.reset();
    endResetModel();
}

// Lines without data, and those neither received nor sent, are passed over. For a pair, what the
// client sent comes from its 受 lines and what it was sent from the upstream's 受 lines; the
// upstream's 送 lines match no branch, so the client's bytes do not appear twice.
void ConversationModel::Take(const LogLine& line) {
    if (!first_ || line.Data() == nullptr) return;
    const LineFields fields = ReadLineFields(line.Head());
    if (fields.kind != LineKind::Received && fields.kind != LineKind::Sent) return;
    const bool received = fields.kind == LineKind::Received;
    if (!upstream_) {
        if (Names(fields, *first_)) AddRow(line, received ? kFromFirst : kToFirst);
        return;
    }
    if (received && Names(fields, *first_)) {
        AddRow(line, kFromFirst);
    } else if (received && Names(fields, *upstream_)) {
        // Its lines name this pair's client: it is this pair's, shown now; its client's 送
        // line then finds it shown.
        const bool named = fields.port.find('/') != std::string_view::npos;
        if (named) AddRow(line, kToFirst);
        // Held even when already shown, so that the client's 送 line finds it and does not add the
        // same bytes again. Beyond kPendingLines the oldest is given up.
        pending_.push_back(Pending{line, named});
        if (pending_.size() > kPendingLines) pending_.pop_front();
    } else if (!received && Names(fields, *first_)) {
        // Searches from the oldest, so equal replies are matched in the order they came. Two lines
        // sharing one DataBlock match at once; equal bytes in separate blocks count only while
        // linkByBytes_ is set.
        const auto held =
            std::find_if(pending_.begin(), pending_.end(), [this, &line](const Pending& up) {
                const DataBlock* data = up.line.Data();
                if (data == line.Data()) return true;
                return linkByBytes_ && data->Length() == line.Data()->Length() &&
                       std::equal(data->Bytes(), data->Bytes() + data->Length(),
                                  line.Data()->Bytes());
            });
        if (held == pending_.end()) {
            // Bytes the relay itself sent the client (typed, an automatic answer).
            AddRow(line, kToFirst);
            return;
        }
        // An upstream line that named no client could not be placed until now. The row is made
        // from that line, so it carries the time the upstream's bytes came, not the time they were
        // passed on.
        if (!held->shown) AddRow(held->line, kToFirst);
        // Each held line answers for one 送 line only.
        pending_.erase(held);
    }
}

void ConversationModel::AddRow(const LogLine& line, Direction direction) {
    const DataBlock& data = *line.Data();
    Row row;
    row.stamp = line.Stamp();
    row.direction = direction;
    row.bytes.assign(reinterpret_cast<const char*>(data.Bytes()), data.Length());
    row.style = data.Style();
    row.line = line;
    // The gap needs a time on both rows. It can be negative, as a held upstream line may be older
    // than the row before it.
    if (!rows_.empty() && row.stamp.Known() && rows_.back().stamp.Known()) {
        row.since = row.stamp.epochNanoseconds - rows_.back().stamp.epochNanoseconds;
    }
    const int at = static_cast<int>(rows_.size());
    beginInsertRows(QModelIndex(), at, at);
    rows_.push_back(std::move(row));
    endInsertRows();
}

// The history may have dropped old lines, so the new ones are counted from its end. With seen_
// 1000, Appended() 1030 and 500 lines kept, reading starts at 470. If more were appended than are
// kept, it starts at 0.
void ConversationModel::Update(const LogHistory& history) {
    const std::deque<LogLine>& lines = history.Lines();
    std::size_t from = 0;
    if (!readAll_) {
        const std::uint64_t fresh = history.Appended() - seen_;
        from =
            lines.size() - static_cast<std::size_t>(std::min<std::uint64_t>(fresh, lines.size()));
    }
    readAll_ = false;
    seen_ = history.Appended();
    for (std::size_t i = from; i < lines.size(); ++i) Take(lines[i]);
}

QColor ConversationModel::Foreground(Direction direction) {
    return direction == kFromFirst ? QColor(0x9c, 0x00, 0x00) : QColor(0x00, 0x00, 0x9c);
}

QColor ConversationModel::Background(Direction direction) {
    return direction == kFromFirst ? QColor(0xfb, 0xed, 0xed) : QColor(0xed, 0xed, 0xfb);
}

QString ConversationModel::DirectionName(Direction direction) const {
    if (upstream_) {
        return QString::fromUtf8(direction == kFromFirst ? "クライアント→サーバ"
                                                         : "サーバ→クライアント");
    }
    return QString::fromUtf8(direction == kFromFirst ? "受 (相手から)" : "送 (相手へ)");
}

QString ConversationModel::Shown(const Row& row) const {
    // The cache is filled inside a const method, since views ask for the same cell many times.
    if (row.shown) return *row.shown;
    const DataBlock block(
        reinterpret_cast<const unsigned char*>(row.bytes.data()), row.bytes.size(),
        // The page's own switch, whatever HEX表示 said when it came.
        hex_ || row.style == DisplayStyle::Hex ? DisplayStyle::Cp932Text : row.style);
    // A block that came in hex style is shown as CP932 text here; other styles keep their own.
    if (!hex_) {
        row.shown = QString::fromStdString(Cp932ToUtf8(block.DisplayText()));
        return *row.shown;
    }
    // The byte view's rows without its heading: offset, 16 bytes, text.
    const LogLine line(std::string(), std::make_shared<const DataBlock>(
                                          reinterpret_cast<const unsigned char*>(row.bytes.data()),
                                          row.bytes.size(), row.style));
    QString dump = ByteViewText(line, ByteViewEncoding::Cp932);
    // Cuts off the heading line. The newline at the end goes too, or the cell would have an empty
    // last row.
    dump = dump.mid(dump.indexOf('\n') + 1);
    if (dump.endsWith('\n')) dump.chop(1);
    row.shown = dump;
    return *row.shown;
}

int ConversationModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ConversationModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant ConversationModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::ForegroundRole:
            return Foreground(row.direction);
        case Qt::BackgroundRole:
            return Background(row.direction);
        case Qt::TextAlignmentRole:
            // Everything is aligned to the top, so that the time and length stand beside the first
            // row of a hex dump.
            return index.column() == kLength || index.column() == kSince
                       ? QVariant(Qt::AlignRight | Qt::AlignTop)
                       : QVariant(Qt::AlignLeft | Qt::AlignTop);
        case Qt::DisplayRole:
            break;
        default:
            return {};
    }
    switch (index.column()) {
        case kTime:
            return QString::fromStdString(row.stamp.Text(3));
        case kSince:
            // A negative gap is left blank.
            return row.since >= 0 ? Milliseconds(row.since) : QString();
        case kDirection:
            return DirectionName(row.direction);
        case kLength:
            return static_cast<qulonglong>(row.bytes.size());
        case kBytes:
            return Shown(row);
        default:
            return {};
    }
}

QVariant ConversationModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The range test guards the direct index into kHeadings.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= kColumns) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    return QString::fromUtf8(kHeadings[section]);
}

}  // namespace kavrel
