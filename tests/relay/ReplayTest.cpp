// A recorded conversation played back: Kavrel stands in for the side that is gone, with
// real clients on loopback.

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "RelayFixture.h"
#include "TempFolder.h"
#include "log/CaptureFile.h"
#include "log/SystemClock.h"
#include "traffic/AnswerRules.h"
#include "traffic/RecordedConversation.h"
#include "traffic/RecordedRules.h"

namespace kavrel::test {
namespace {

// A redis client's commands and what a redis server answers, as RESP on the wire.
const std::vector<std::pair<std::string, std::string>> kRedisSession = {
    {"*1\r\n$4\r\nPING\r\n", "+PONG\r\n"},
    {"*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$5\r\nvalue\r\n", "+OK\r\n"},
    {"*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n", "$5\r\nvalue\r\n"},
    {"*2\r\n$4\r\nINCR\r\n$7\r\ncounter\r\n", ":1\r\n"},
};

std::string RunCommandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        pclose(pipe);
    }
    return output;
}

RecordedTurn Turn(RecordedSide side, const std::string& bytes, std::int64_t atMs) {
    return RecordedTurn{side, std::vector<unsigned char>(bytes.begin(), bytes.end()), atMs * 1000,
                        atMs * 1000};
}

class ReplayTest : public RelayTest {
  protected:
    // Both channels servers, opened; returns channel 1's port.
    int OpenServers() {
        const int port = ServerChannel(1);
        ServerChannel(2);
        relay->ConnectAll();
        Settle();
        return port;
    }
    // Each command sent and its answer read before the next, as redis-cli does.
    std::vector<std::string> Converse(int fd) {
        std::vector<std::string> answers;
        for (const auto& [command, answer] : kRedisSession) {
            EXPECT_TRUE(SendAll(fd, command));
            answers.push_back(ReadUntil(fd, answer.size()));
        }
        return answers;
    }
    std::vector<std::string> Expected() const {
        std::vector<std::string> answers;
        for (const auto& [command, answer] : kRedisSession) answers.push_back(answer);
        return answers;
    }
    std::size_t CountLines(const std::string& start, const std::string& part) const {
        return static_cast<std::size_t>(
            std::count_if(log.lines.begin(), log.lines.end(), [&](const std::string& line) {
                return line.rfind(start, 0) == 0 && line.find(part) != std::string::npos;
            }));
    }
    // A redis-like server on the test's listener: each command it knows, as it comes (one
    // by one or several at once), gets its reply, until the relay closes.
    static std::thread FakeRedis(int listener) {
        return std::thread([listener] {
            const int fd = AcceptWithin(listener, 5000);
            if (fd < 0) return;
            std::vector<std::pair<std::string, std::string>> replies = kRedisSession;
            replies.emplace_back("*2\r\n$7\r\nCOMMAND\r\n$4\r\nDOCS\r\n", "*0\r\n");
            std::string heard;
            for (std::string more; !(more = ReadFor(fd, 5000, 1)).empty();) {
                heard += more;
                for (bool found = true; found;) {
                    found = false;
                    for (const auto& [command, reply] : replies) {
                        if (heard.starts_with(command)) {
                            SendAll(fd, reply);
                            heard.erase(0, command.size());
                            found = true;
                        }
                    }
                }
            }
            close(fd);
        });
    }
    // `converse` talks to channel 1 while the relay relays to the fake server and writes the
    // capture; the capture's conversation of channel 1 is read back.
    RecordedConversation Record(const std::function<void(int port)>& converse) {
        SystemClock clock;
        RecordingLog errors;
        auto capture = std::make_unique<CaptureFile>(folder.File("Log"), clock, errors);
        relay->SetTrafficSink(capture.get());
        const int port1 = ServerChannel(1);
        int upstreamPort = 0;
        std::thread server = FakeRedis(ClientChannelOfListener(2, &upstreamPort));
        relay->ConnectAll();
        Settle();
        converse(port1);
        relay->DisconnectAll();
        server.join();
        relay->SetTrafficSink(nullptr);
        capture.reset();
        EXPECT_TRUE(errors.lines.empty());
        std::string file;
        for (const auto& entry : std::filesystem::directory_iterator(folder.File("Log"))) {
            if (entry.path().extension() == ".pcap") file = entry.path().string();
        }
        const CaptureConversations list = ListConversations(file);
        EXPECT_TRUE(list.Ok()) << list.error;
        EXPECT_EQ(list.conversations.size(), 2u);  // the client's and the upstream's
        for (const ConversationSummary& c : list.conversations) {
            if (c.serverPort == port1) return ReadConversation(file, c.number);
        }
        return RecordedConversation{{}, {}, "no conversation on channel 1", {}};
    }
    // redis-cli with the session's commands on its standard input, as a user pipes them;
    // the reactor runs meanwhile.
    std::string RedisCli(int port) {
        std::string output;
        bool done = false;
        std::thread client([&] {
            const std::string command =
                "printf 'PING\\nSET key value\\nGET key\\nINCR counter\\n' | "
                "timeout 10 redis-cli -h 127.0.0.1 -p " +
                std::to_string(port) + " 2>&1";
            if (FILE* pipe = popen(command.c_str(), "r")) {
                char buffer[256];
                while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
                pclose(pipe);
            }
            done = true;
        });
        Run([&] { return done; }, 15000);
        client.join();
        return output;
    }
    TempFolder folder;
};

// The session goes through the relay to a redis-like upstream and into the capture; the
// client's conversation with the relay is read back and played with no upstream at all.
TEST_F(ReplayTest, ARecordedRedisSessionIsAnsweredAgainWithNoServer) {
    const RecordedConversation recorded =
        Record([&](int port) { EXPECT_EQ(Converse(Join(1, port)), Expected()); });
    ASSERT_TRUE(recorded.Ok()) << recorded.error;
    EXPECT_EQ(recorded.turns.size(), 2 * kRedisSession.size());

    // The replay: channel 2 has nobody, and each command gets its recorded answer.
    log.Clear();
    relay->StartReplay(recorded.turns, ReplaySettings{1, RecordedSide::Server, true, false});
    const int replayPort = OpenServers();
    const int client = Join(1, replayPort);
    EXPECT_EQ(Converse(client), Expected());
    EXPECT_EQ(CountLines("応答 1=127.0.0.1", "[再生 2/8]+PONG<CR><LF>"), 1u);
    EXPECT_EQ(CountLines("応答 1=127.0.0.1", "[再生 8/8]:1<CR><LF>"), 1u);
    EXPECT_EQ(CountLines("*ER*", ""), 0u);
    EXPECT_EQ(relay->Replay()->Answered(), kRedisSession.size());
    // Nothing reached channel 2: the replay stands in for it.
    EXPECT_EQ(CountLines("送-> 2", ""), 0u);

    // The same conversation saved as rules answers the same commands alike.
    relay->StopReplay();
    const RulesFromRecording saved =
        RecordingAsRules(recorded.turns, RecordedSide::Server, 1, false);
    EXPECT_EQ(saved.rules, static_cast<int>(kRedisSession.size()));
    std::ofstream(folder.File("Kavrel.rules"), std::ios::binary) << saved.text;
    RulesFile rules = ReadRulesFile(folder.File("Kavrel.rules"));
    ASSERT_TRUE(rules.Ok()) << Cp932ToUtf8(rules.error);
    relay->SetAnswerRules(std::move(rules.rules));
    const int ruled = Join(1, replayPort);
    EXPECT_EQ(Converse(ruled), Expected());
}

// The same with the real redis-cli on both runs, whatever it sends of its own.
TEST_F(ReplayTest, RedisCliGetsTheSameRepliesFromTheReplayAsFromTheServer) {
    if (RunCommandOutput("command -v redis-cli").empty()) GTEST_SKIP() << "redis-cli is missing";
    std::string first;
    const RecordedConversation recorded = Record([&](int port) { first = RedisCli(port); });
    ASSERT_TRUE(recorded.Ok()) << recorded.error;
    EXPECT_EQ(first, "PONG\nOK\nvalue\n1\n");
    relay->StartReplay(recorded.turns, ReplaySettings{1, RecordedSide::Server, false, false});
    EXPECT_EQ(RedisCli(OpenServers()), first);
    EXPECT_EQ(CountLines("*ER*", ""), 0u);
}

// Messages that differ from the recording, or come after its end, are told in the log; a
// differing one is still answered, bytes after the end are not. A stand-in server that
// spoke first in the recording greets each new connection.
TEST_F(ReplayTest, DifferencesAreToldAndTheConversationGoesOn) {
    relay->StartReplay(
        {Turn(RecordedSide::Server, "HELLO\r\n", 0), Turn(RecordedSide::Client, "GET 0001\r\n", 10),
         Turn(RecordedSide::Server, "DATA\r\n", 20)},
        ReplaySettings{1, RecordedSide::Server, false, false});
    const int port = OpenServers();
    const int client = Join(1, port);
    EXPECT_EQ(ReadUntil(client, 7), "HELLO\r\n");
    // Split over two reads, and one byte different from the recording.
    ASSERT_TRUE(SendAll(client, "GET 00"));
    RunFor(reactor, 50);
    ASSERT_TRUE(SendAll(client, "02\r\n"));
    EXPECT_EQ(ReadUntil(client, 6), "DATA\r\n");
    EXPECT_EQ(CountLines("*ER* 1=127.0.0.1", "[再生 2/3] 8バイト目から記録と違います。"), 1u);
    ASSERT_TRUE(SendAll(client, "MORE\r\n"));
    ASSERT_TRUE(SendAll(client, "AND MORE\r\n"));
    EXPECT_TRUE(Run([&] { return relay->ChannelTotals(1).bytesReceived == 26; }));
    RunFor(reactor, 200);
    EXPECT_EQ(ReadFor(client, 0), "");
    EXPECT_EQ(CountLines("*ER* 1=127.0.0.1", "[再生] 記録の終わりの後"), 1u);
    // A second connection plays the conversation from its start.
    const int second = Join(1, port);
    EXPECT_EQ(ReadUntil(second, 7), "HELLO\r\n");
    // One that was open before the replay began, from its start too, once it speaks.
    relay->StopReplay();
    const int before = Join(1, port);
    relay->StartReplay(
        {Turn(RecordedSide::Server, "HELLO\r\n", 0), Turn(RecordedSide::Client, "GET 0001\r\n", 10),
         Turn(RecordedSide::Server, "DATA\r\n", 20)},
        ReplaySettings{1, RecordedSide::Server, false, false});
    ASSERT_TRUE(SendAll(before, "GET 0001\r\n"));
    EXPECT_EQ(ReadUntil(before, 13), "HELLO\r\nDATA\r\n");
}

// Standing in for the client: its first request goes as the channel connects to the server,
// the next once the server's answer has come.
TEST_F(ReplayTest, StandingInForTheClientSpeaksFirstThenAfterEachAnswer) {
    relay->StartReplay(
        {Turn(RecordedSide::Client, "HELLO\r\n", 0), Turn(RecordedSide::Server, "WELCOME\r\n", 5),
         Turn(RecordedSide::Client, "BYE\r\n", 10)},
        ReplaySettings{2, RecordedSide::Client, false, false});
    ServerChannel(1);
    int port = 0;
    const int listener = ClientChannelOfListener(2, &port);
    relay->ConnectAll();
    const int server = AcceptUpstream(listener);
    ASSERT_GE(server, 0);
    EXPECT_EQ(ReadUntil(server, 7), "HELLO\r\n");
    RunFor(reactor, 100);
    EXPECT_EQ(ReadFor(server, 0), "");
    ASSERT_TRUE(SendAll(server, "WELCOME\r\n"));
    EXPECT_EQ(ReadUntil(server, 5), "BYE\r\n");
}

// Recorded timing keeps the recording's pause before an answer; at once does not.
TEST_F(ReplayTest, RecordedTimingKeepsTheRecordedPause) {
    struct Case {
        bool recorded;
        int atLeastMs, belowMs;
    };
    const Case cases[] = {{true, 380, 2000}, {false, 0, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        relay->DisconnectAll();
        relay->StartReplay(
            {Turn(RecordedSide::Client, "Q", 1000), Turn(RecordedSide::Server, "A", 1400)},
            ReplaySettings{1, RecordedSide::Server, c.recorded, false});
        const int client = Join(1, OpenServers());
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(SendAll(client, "Q"));
        EXPECT_EQ(ReadUntil(client, 1), "A");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - sent)
                            .count();
        EXPECT_GE(ms, c.atLeastMs);
        EXPECT_LT(ms, c.belowMs);
    }
}

// Step mode: an answer that is due waits for the step, and one step sends one answer.
TEST_F(ReplayTest, StepModeSendsNothingUntilTheStep) {
    relay->StartReplay({Turn(RecordedSide::Client, "A", 0), Turn(RecordedSide::Server, "1", 0),
                        Turn(RecordedSide::Client, "B", 0), Turn(RecordedSide::Server, "2", 0)},
                       ReplaySettings{1, RecordedSide::Server, false, true});
    const int client = Join(1, OpenServers());
    EXPECT_FALSE(relay->StepReplay());  // nothing due yet
    ASSERT_TRUE(SendAll(client, "AB"));
    ASSERT_TRUE(Run([&] { return relay->ReplayWaiting() == 2; }));
    RunFor(reactor, 300);
    EXPECT_EQ(ReadFor(client, 0), "");
    EXPECT_TRUE(relay->StepReplay());
    EXPECT_EQ(ReadUntil(client, 1), "1");
    RunFor(reactor, 200);
    EXPECT_EQ(ReadFor(client, 0), "");
    EXPECT_EQ(relay->ReplayWaiting(), 1u);
    ASSERT_TRUE(Run([&] { return relay->StepReplay(); }));
    EXPECT_EQ(ReadUntil(client, 1), "2");
    EXPECT_FALSE(relay->StepReplay());
}

// More than the system's buffers hold toward a peer that reads nothing, whatever their
// automatic sizing: twice the most a TCP socket may keep unsent.
std::size_t MoreThanSocketsHold() {
    std::size_t low = 0, initial = 0, most = 4 << 20;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> most;
    return std::max<std::size_t>(2 * most, 8 << 20);
}

// A turn longer than a typed block goes whole, in pieces of one block each with their 応答
// and 送-> lines, and the turn after it only behind its last piece: to a peer that reads at
// once, through a DELAY fault, and to a peer that reads nothing at first (a greeting larger
// than the sockets' buffers keeps what follows in the output queue); with the answers at
// once, with the recorded pauses and in step mode.
TEST_F(ReplayTest, ATurnLongerThanABlockGoesWholeBeforeTheNext) {
    // 8000 numbered lines of 32 bytes: 250 KiB, three pieces.
    std::string big;
    for (int i = 1; i <= 8000; ++i) {
        const std::string number = std::to_string(i);
        big += std::string(6 - number.size(), '0') + number + " abcdefghijklmnopqrstuvw\r\n";
    }
    ASSERT_EQ(big.size(), 250u * 1024);
    std::string greeting(MoreThanSocketsHold(), 'g');
    greeting.back() = '\n';
    struct Case {
        const char* name;
        bool slowReader;  // a tiny receive buffer, a greeting, and nothing read for a while
        int delayMs;      // the DELAY fault toward channel 1's peers; 0: none
        bool recorded;    // the recorded pauses (30 ms, then 100 ms), else at once
        bool step;
    };
    const Case cases[] = {
        {"reads at once", false, 0, false, false},
        {"reads at once, recorded pauses", false, 0, true, false},
        {"DELAY", false, 20, false, false},
        {"DELAY, recorded pauses", false, 20, true, false},
        {"DELAY, step mode", false, 20, false, true},
        {"reads nothing at first", true, 0, false, false},
        {"reads nothing at first, recorded pauses", true, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecordedTurn> turns;
        if (c.slowReader) turns.push_back(Turn(RecordedSide::Server, greeting, 0));
        for (const RecordedTurn& turn :
             {Turn(RecordedSide::Client, "GET\r\n", 0), Turn(RecordedSide::Server, big, 30),
              Turn(RecordedSide::Client, "NEXT\r\n", 40),
              Turn(RecordedSide::Server, "END\r\n", 140)}) {
            turns.push_back(turn);
        }
        const std::string expected = (c.slowReader ? greeting : "") + big + "END\r\n";
        // Each piece its 応答 line naming its turn, then its 送-> line; turn by turn.
        std::vector<std::string> pieces;
        for (std::size_t i = 0; i < turns.size(); ++i) {
            if (turns[i].side != RecordedSide::Server) continue;
            const std::string label =
                "応答 [再生 " + std::to_string(i + 1) + "/" + std::to_string(turns.size()) + "]";
            for (std::size_t at = 0; at < turns[i].bytes.size(); at += kLargestTypedBlock) {
                pieces.insert(pieces.end(), {label, "送->"});
            }
        }

        relay->DisconnectAll();
        relay->StartReplay(turns, ReplaySettings{1, RecordedSide::Server, c.recorded, c.step});
        const int port = OpenServers();
        LinkFaults faults;
        faults.delay = c.delayMs;
        relay->SetFaults(1, faults);
        log.Clear();
        const ChannelCounters before = relay->ChannelTotals(1);
        const int held = relay->ConnectionsHeld(1);
        const int client = ConnectTo(port, c.slowReader ? 4096 : 0);
        fds.push_back(client);
        ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(1) > held; }));
        const auto sent = std::chrono::steady_clock::now();
        // Both requests at once: both answers are due, the second behind the first.
        ASSERT_TRUE(SendAll(client, "GET\r\nNEXT\r\n"));
        bool stepped = true;
        if (c.step) {
            ASSERT_TRUE(Run([&] { return relay->ReplayWaiting() == 2; }));
            EXPECT_TRUE(relay->StepReplay());
            // Its first piece waits in the output queue, and the next answer behind it.
            EXPECT_FALSE(relay->StepReplay());
            stepped = false;
        }
        if (c.slowReader) {
            RunFor(reactor, 300);
            // The greeting's last piece at least still waits.
            const std::size_t greetingPieces = (greeting.size() - 1) / kLargestTypedBlock + 1;
            EXPECT_LT(CountLines("送-> 1", ""), greetingPieces);
        }
        std::string got;
        Run(
            [&] {
                got += ReadFor(client, 1);
                if (!stepped) stepped = relay->StepReplay();
                return got.size() >= expected.size();
            },
            20000);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - sent)
                            .count();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);  // every line, in order, and the next turn after them
        EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), c.slowReader ? 8002 : 8001);
        EXPECT_TRUE(ReadFor(client, 50).empty());
        if (c.recorded) {
            EXPECT_GE(ms, 130);
        }
        std::vector<std::string> lines;
        for (const std::string& line : log.lines) {
            const std::string tag = line.substr(0, line.find(' '));
            const std::size_t label = line.find("[再生");
            if (tag == "応答" && label != std::string::npos) {
                lines.push_back(tag + " " + line.substr(label, line.find(']', label) + 1 - label));
            } else if (tag == "応答" || tag == "送->" || tag == "*ER*") {
                lines.push_back(tag);
            }
        }
        EXPECT_TRUE(lines == pieces) << lines.size() << " lines, " << pieces.size() << " expected";
        EXPECT_EQ(relay->Replay()->Answered(), c.slowReader ? 3u : 2u);
        const ChannelCounters totals = relay->ChannelTotals(1);
        EXPECT_EQ(totals.bytesSent - before.bytesSent, expected.size());
        EXPECT_EQ(totals.blocksSent - before.blocksSent, pieces.size() / 2);
        EXPECT_EQ(totals.sendErrors - before.sendErrors, 0u);
    }
}

}  // namespace
}  // namespace kavrel::test
