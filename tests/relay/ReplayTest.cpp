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
    // What arrives on `fd` until it holds `size` bytes or 5 s pass.
    std::string ReadUntil(int fd, std::size_t size) {
        std::string got;
        Run([&] {
            got += ReadFor(fd, 1);
            return got.size() >= size;
        });
        return got;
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

}  // namespace
}  // namespace kavrel::test
