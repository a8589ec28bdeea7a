// 会話's model without the window: a conversation assembled from the history's lines, the
// halves of a pair linked, each direction in its colour, and the rows following the
// history as it grows.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "TempFolder.h"
#include "TsharkFollow.h"
#include "log/LineFields.h"
#include "log/LogCatalogue.h"
#include "log/LogHistory.h"
#include "log/PastLogReader.h"
#include "ui/ConversationExport.h"
#include "ui/ConversationModel.h"
#include "ui/PastConversations.h"

namespace kavrel {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

LogLine DataLine(LogEntry entry, int channel, const char* address, const char* port,
                 std::string_view bytes, std::int64_t at) {
    std::string head;
    FormatLogLine(head, entry, channel, address, port);
    auto block = std::make_shared<const DataBlock>(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false);
    return LogLine(std::move(head), std::move(block), LineStamp{at, 0});
}

LogLine PlainLine(LogEntry entry, int channel, const char* address, const char* port) {
    std::string head;
    FormatLogLine(head, entry, channel, address, port);
    return LogLine(std::move(head));
}

std::vector<std::string> Bytes(const ConversationModel& model) {
    std::vector<std::string> bytes;
    for (const ConversationModel::Row& row : model.Rows()) bytes.push_back(row.bytes);
    return bytes;
}

// Two clients of a hub and their upstream, and a pair's halves with and without PAIRPEER.
LogHistory MixedHistory() {
    LogHistory history;
    history.Append(PlainLine(LogEntry::Accepted, 1, "127.0.0.1", "50001"));
    history.Append(DataLine(LogEntry::Received, 1, "127.0.0.1", "50001", "A1", 1 * kSecond));
    history.Append(DataLine(LogEntry::Sent, 2, "127.0.0.1", "6399", "A1", 1 * kSecond));
    history.Append(DataLine(LogEntry::Received, 1, "127.0.0.1", "50002", "B1", 2 * kSecond));
    history.Append(DataLine(LogEntry::Received, 2, "127.0.0.1", "6399", "R1", 3 * kSecond));
    history.Append(DataLine(LogEntry::Sent, 1, "127.0.0.1", "50001", "R1", 3 * kSecond + 5));
    history.Append(DataLine(LogEntry::Sent, 1, "127.0.0.1", "50002", "R1", 3 * kSecond + 9));
    // Upstream lines that name their client (PAIRPEER=1): one of 50001's, one of 50002's.
    history.Append(
        DataLine(LogEntry::Received, 2, "127.0.0.1", "6399/127.0.0.1:50001", "P1", 4 * kSecond));
    history.Append(
        DataLine(LogEntry::Received, 2, "127.0.0.1", "6399/127.0.0.1:50002", "P2", 5 * kSecond));
    return history;
}

TEST(ConversationModel, AConnectionsRowsAreWhatItsPeerSentAndWhatWentToIt) {
    const LogHistory history = MixedHistory();
    ConversationModel model;
    model.SetEnds(ConversationEnd{1, "127.0.0.1", "50001", {}});
    model.Update(history);
    EXPECT_EQ(Bytes(model), (std::vector<std::string>{"A1", "R1"}));
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.Rows()[0].direction, ConversationModel::kFromFirst);
    EXPECT_EQ(model.Rows()[1].direction, ConversationModel::kToFirst);
    EXPECT_EQ(model.Rows()[0].since, -1) << "the first has none before it";
    EXPECT_EQ(model.Rows()[1].since, 2 * kSecond + 5);
    EXPECT_EQ(model.data(model.index(1, ConversationModel::kLength)).toInt(), 2);
    EXPECT_EQ(model.data(model.index(1, ConversationModel::kSince)).toString().toStdString(),
              "2000.000 ms");
    EXPECT_EQ(model.data(model.index(0, ConversationModel::kDirection)).toString().toStdString(),
              "受 (相手から)");
}

// Two pairs through one upstream port: a block goes on as the same block, so a pair's lines
// share it.
LogHistory PairHistory() {
    LogHistory history;
    const auto block = [](std::string_view bytes) {
        return std::make_shared<const DataBlock>(
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false);
    };
    const auto line = [](LogEntry entry, int channel, const char* port,
                         std::shared_ptr<const DataBlock> data, std::int64_t at) {
        std::string head;
        FormatLogLine(head, entry, channel, "127.0.0.1", port);
        return LogLine(std::move(head), std::move(data), LineStamp{at, 0});
    };
    struct Step {
        LogEntry entry;
        int channel;
        const char* port;
        const char* bytes;  // a new block; null: the previous step's block again
    };
    // 50001's pair and 50002's; the upstream answers 50002 first; then lines with PAIRPEER.
    const Step steps[] = {
        {LogEntry::Received, 1, "50001", "A1"},
        {LogEntry::Sent, 2, "6399", nullptr},
        {LogEntry::Received, 1, "50002", "B1"},
        {LogEntry::Sent, 2, "6399", nullptr},
        {LogEntry::Received, 2, "6399", "RB"},
        {LogEntry::Received, 2, "6399", "RA"},
        {LogEntry::Sent, 1, "50001", nullptr},  // RA
        {LogEntry::Sent, 1, "50002", "?"},      // replaced below by RB's block
        {LogEntry::Received, 2, "6399/127.0.0.1:50001", "P1"},
        {LogEntry::Sent, 1, "50001", nullptr},
        {LogEntry::Received, 2, "6399/127.0.0.1:50002", "P2"},
        {LogEntry::Sent, 1, "50002", nullptr},
    };
    std::shared_ptr<const DataBlock> last;
    std::shared_ptr<const DataBlock> rb;
    std::int64_t at = 0;
    for (const Step& step : steps) {
        if (step.bytes != nullptr) last = block(step.bytes);
        if (step.bytes != nullptr && std::string_view(step.bytes) == "RB") rb = last;
        if (step.bytes != nullptr && std::string_view(step.bytes) == "?") last = rb;
        history.Append(line(step.entry, step.channel, step.port, last, at += kSecond));
    }
    return history;
}

// The client and its upstream are one conversation: each end's 受 lines, once each, the
// upstream's found by the blocks its client is sent, or by the client its lines name.
TEST(ConversationModel, APairsHalvesAreOneConversation) {
    const LogHistory history = PairHistory();
    struct Case {
        const char* client;
        std::vector<std::string> bytes;
    };
    for (const Case& c : {Case{"50001", {"A1", "RA", "P1"}}, Case{"50002", {"B1", "RB", "P2"}}}) {
        ConversationModel model;
        model.SetEnds(
            ConversationEnd{1, "127.0.0.1", c.client, {}},
            ConversationEnd{2, "127.0.0.1", "6399", std::string("127.0.0.1:") + c.client});
        model.Update(history);
        EXPECT_TRUE(model.IsPair());
        EXPECT_EQ(Bytes(model), c.bytes) << c.client;
        ASSERT_EQ(model.Rows().size(), 3u);
        EXPECT_EQ(model.Rows()[0].direction, ConversationModel::kFromFirst);
        EXPECT_EQ(model.Rows()[1].direction, ConversationModel::kToFirst);
        EXPECT_EQ(model.Rows()[2].direction, ConversationModel::kToFirst);
        EXPECT_EQ(
            model.data(model.index(0, ConversationModel::kDirection)).toString().toStdString(),
            "クライアント→サーバ");
    }
    // Read a line at a time, as a live view does, the same.
    ConversationModel live;
    live.SetEnds(ConversationEnd{1, "127.0.0.1", "50001", {}},
                 ConversationEnd{2, "127.0.0.1", "6399", "127.0.0.1:50001"});
    LogHistory growing;
    for (const LogLine& line : history.Lines()) {
        growing.Append(LogLine(line));
        live.Update(growing);
    }
    EXPECT_EQ(Bytes(live), (std::vector<std::string>{"A1", "RA", "P1"}));
}

TEST(ConversationModel, EachDirectionHasItsOwnColours) {
    const LogHistory history = MixedHistory();
    ConversationModel model;
    model.SetEnds(ConversationEnd{1, "127.0.0.1", "50001", {}});
    model.Update(history);
    const auto colour = [&model](int row, Qt::ItemDataRole role) {
        return model.data(model.index(row, ConversationModel::kBytes), role).value<QColor>();
    };
    for (auto role : {Qt::ForegroundRole, Qt::BackgroundRole}) {
        EXPECT_NE(colour(0, role), colour(1, role)) << role;
    }
    EXPECT_EQ(colour(0, Qt::ForegroundRole),
              ConversationModel::Foreground(ConversationModel::kFromFirst));
    EXPECT_EQ(colour(1, Qt::BackgroundRole),
              ConversationModel::Background(ConversationModel::kToFirst));
}

// Text as the log shows it, or hex rows: offset, 16 bytes, text.
TEST(ConversationModel, BytesShowAsTheLogsTextOrAsHexRows) {
    LogHistory history;
    history.Append(DataLine(LogEntry::Received, 1, "127.0.0.1", "50001",
                            std::string_view("PING\r\n0123456789abcdefXYZ", 25), kSecond));
    ConversationModel model;
    model.SetEnds(ConversationEnd{1, "127.0.0.1", "50001", {}});
    model.Update(history);
    const auto shown = [&model] {
        return model.data(model.index(0, ConversationModel::kBytes)).toString().toStdString();
    };
    EXPECT_EQ(shown(), "PING<CR><LF>0123456789abcdefXYZ");
    model.SetHex(true);
    EXPECT_EQ(shown(),
              "000000  50 49 4e 47 0d 0a 30 31  32 33 34 35 36 37 38 39  PING..0123456789\n"
              "000010  61 62 63 64 65 66 58 59  5a                       abcdefXYZ");
}

// Live: the lines the history takes later are added, and only those; rows stay when the
// history drops its oldest; a new choice starts from the whole history.
TEST(ConversationModel, RowsFollowTheHistoryAsItGrows) {
    LogHistory history;
    ConversationModel model;
    model.SetEnds(ConversationEnd{1, "127.0.0.1", "50001", {}});
    model.Update(history);
    EXPECT_EQ(model.rowCount(), 0);
    for (int i = 0; i < 3 * LogHistory::kMaxLines; ++i) {
        history.Append(
            DataLine(LogEntry::Received, 1, "127.0.0.1", "50001", std::to_string(i), i * kSecond));
        if (i % 7 == 0) model.Update(history);
    }
    model.Update(history);
    ASSERT_EQ(model.Rows().size(), 3u * LogHistory::kMaxLines) << "each once, none lost";
    EXPECT_EQ(model.Rows().back().bytes, std::to_string(3 * LogHistory::kMaxLines - 1));
    model.Update(history);
    EXPECT_EQ(model.Rows().size(), 3u * LogHistory::kMaxLines) << "nothing taken twice";
    model.SetEnds(ConversationEnd{1, "127.0.0.1", "50002", {}});
    model.SetEnds(ConversationEnd{1, "127.0.0.1", "50001", {}});
    model.Update(history);
    EXPECT_EQ(model.Rows().size(), static_cast<std::size_t>(LogHistory::kMaxLines))
        << "what the history still holds";
}

// A day file's lines: each a stamp, the head and, for a data line, the block's text.
struct FileLine {
    LogEntry entry;
    int channel;
    const char* port;
    const char* bytes;  // null: a plain line
};

std::string DayFileText(const std::vector<FileLine>& lines) {
    std::string text;
    int second = 0;
    for (const FileLine& line : lines) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2027/01/04 10:%02d:%02d.000 ", second / 60,
                      second % 60);
        ++second;
        std::string head;
        FormatLogLine(head, line.entry, line.channel, "127.0.0.1", line.port);
        text += stamp + head + (line.bytes != nullptr ? line.bytes : "") + "\r\n";
    }
    return text;
}

std::vector<std::string> PastBytes(const std::string& path, const PastConnection& connection) {
    std::vector<LogLine> lines;
    EXPECT_TRUE(ReadPastLines(path, connection, lines).Ok());
    ConversationModel model;
    model.SetLinkByBytes(true);
    model.SetEnds(connection.first, connection.upstream);
    for (const LogLine& line : lines) model.Take(line);
    return Bytes(model);
}

// Past conversations from a day file: each connection from its 接続 line to its 切断 line,
// a pair's halves linked by their order (pair mode without PAIRPEER) and by the bytes its
// client is sent, a port used again later another connection.
TEST(PastConversations, ADayFilesConnectionsAndTheirConversations) {
    test::TempFolder folder;
    const std::string path = folder.File("20270104_Duvane.log");
    std::ofstream(path, std::ios::binary) << DayFileText({
        {LogEntry::Accepted, 1, "50001", nullptr}, {LogEntry::OpenOk, 2, "6399", nullptr},
        {LogEntry::Accepted, 1, "50002", nullptr}, {LogEntry::OpenOk, 2, "6399", nullptr},
        {LogEntry::Received, 1, "50001", "A1"},    {LogEntry::Sent, 2, "6399", "A1"},
        {LogEntry::Received, 1, "50002", "B1"},    {LogEntry::Sent, 2, "6399", "B1"},
        {LogEntry::Received, 2, "6399", "RB"},     {LogEntry::Sent, 1, "50002", "RB"},
        {LogEntry::Received, 2, "6399", "RA"},     {LogEntry::Sent, 1, "50001", "RA"},
        {LogEntry::Closed, 1, "50001", nullptr},   {LogEntry::Closed, 2, "6399", nullptr},
        {LogEntry::Received, 1, "50002", "B2"},    {LogEntry::Sent, 2, "6399", "B2"},
        {LogEntry::Closed, 2, "6399", nullptr},    {LogEntry::Closed, 1, "50002", nullptr},
        {LogEntry::Accepted, 1, "50001", nullptr}, {LogEntry::Received, 1, "50001", "later"},
    });
    std::vector<PastConnection> found;
    ASSERT_TRUE(ReadPastConnections(path, true, found).Ok());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].first, (ConversationEnd{1, "127.0.0.1", "50001", {}}));
    ASSERT_TRUE(found[0].upstream);
    EXPECT_EQ(found[0].upstream->port, "6399");
    EXPECT_EQ(found[0].fromLine, 1u);
    EXPECT_EQ(found[0].toLine, 14u);
    EXPECT_EQ(found[1].first.port, "50002");
    EXPECT_TRUE(found[1].upstream);
    EXPECT_EQ(found[1].toLine, 18u);
    EXPECT_FALSE(found[2].upstream);
    EXPECT_TRUE(found[2].Open());
    EXPECT_EQ(PastConnectionText(found[1]),
              "10:00:02-10:00:17 CH1 127.0.0.1:50002 ⇔ CH2 127.0.0.1:6399");

    EXPECT_EQ(PastBytes(path, found[0]), (std::vector<std::string>{"A1", "RA"}));
    EXPECT_EQ(PastBytes(path, found[1]), (std::vector<std::string>{"B1", "RB", "B2"}));
    EXPECT_EQ(PastBytes(path, found[2]), (std::vector<std::string>{"later"}));

    // Not in pair mode: each end a connection of its own.
    ASSERT_TRUE(ReadPastConnections(path, false, found).Ok());
    EXPECT_EQ(found.size(), 5u);
}

// With PAIRPEER an upstream's lines name its client, whatever order they opened in.
TEST(PastConversations, AnUpstreamNamingItsClientIsLinkedToIt) {
    PastConnectionFinder finder(false);
    std::uint64_t number = 0;
    for (const auto& [entry, channel, port] : std::vector<std::tuple<LogEntry, int, const char*>>{
             {LogEntry::Accepted, 1, "50001"},
             {LogEntry::Accepted, 1, "50002"},
             {LogEntry::OpenOk, 2, "6399/127.0.0.1:50002"},
             {LogEntry::OpenOk, 2, "6399/127.0.0.1:50001"},
             {LogEntry::Closed, 2, "6399/127.0.0.1:50001"}}) {
        finder.Take(++number, PlainLine(entry, channel, "127.0.0.1", port));
    }
    const std::vector<PastConnection>& found = finder.Connections();
    ASSERT_EQ(found.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(found[i].upstream) << i;
        EXPECT_EQ(found[i].upstream->client, "127.0.0.1:" + found[i].first.port);
    }
    EXPECT_EQ(found[0].endsOpen, 1) << "its upstream's 切断 came";
}

// 書き出し: each direction's bytes as they went, CSV with the log's header, and a pcap of the
// one stream that the capture reader (and tshark, where installed) reads back.
TEST(ConversationExport, RawCsvAndPcapOfAPair) {
    const LogHistory history = PairHistory();
    ConversationModel model;
    model.SetEnds(ConversationEnd{1, "127.0.0.1", "50002", {}},
                  ConversationEnd{2, "127.0.0.1", "6399", "127.0.0.1:50002"});
    model.Update(history);
    EXPECT_EQ(ConversationRaw(model, ConversationModel::kFromFirst), "B1");
    EXPECT_EQ(ConversationRaw(model, ConversationModel::kToFirst), "RBP2");
    const std::string csv = ConversationCsv(model);
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
              "time,channel,direction,peer,port,length,bytes,text,since_ms,reply_ms,decoded");
    EXPECT_NE(csv.find(",2,受,127.0.0.1,6399,2,5242,RB,"), std::string::npos) << csv;
    const std::string text = ConversationText(model);
    EXPECT_NE(text.find("クライアント→サーバ  2  B1\n"), std::string::npos) << text;

    test::TempFolder folder;
    const std::string path = folder.File("one.pcap");
    std::string error;
    ASSERT_TRUE(WriteConversationPcap(model, path, error)) << error;
    const PastLog read = ReadPastLog(path);
    ASSERT_TRUE(read.fault.Ok());
    std::string fromClient;
    std::string toClient;
    for (const LogLine& line : read.lines.Lines()) {
        if (line.Data() == nullptr) continue;
        const std::string bytes(reinterpret_cast<const char*>(line.Data()->Bytes()),
                                line.Data()->Length());
        const LineFields fields = ReadLineFields(line.Head());
        EXPECT_EQ(fields.port, "50002");
        (fields.kind == LineKind::Received ? fromClient : toClient) += bytes;
    }
    EXPECT_EQ(fromClient, "B1");
    EXPECT_EQ(toClient, "RBP2");
    if (test::HaveTshark()) {
        // Follow TCP Stream: the client's bytes, and its server's.
        const auto streams = test::Follow(path, 1);
        EXPECT_EQ(streams[0].first, "B1");
        EXPECT_EQ(streams[0].second, "RBP2");
    }
}

}  // namespace
}  // namespace kavrel
