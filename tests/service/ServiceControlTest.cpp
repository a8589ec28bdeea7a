// kavreld's control interface over real HTTP on loopback, in front of a real relay whose
// loop runs on the test's thread while the requests go from another.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "LoopbackPeer.h"
#include "TempFolder.h"
#include "app/ServiceControl.h"
#include "relay/RelayFixture.h"
#include "traffic/AnswerRules.h"

namespace kavrel::test {
namespace {

// Sends the control interface real HTTP requests over loopback and checks its statuses, JSON
// answers, log lines and stderr, along with what the relay's peers receive. Ask starts Call on
// another thread and runs the loop on the test's thread until the Reply is there, so relay state
// is examined between requests. The fixture stacks three objects, relay, adapter and control
// interface, each built on the one before and taken down in reverse. The last two tests need no
// relay: one compares the route table with two documentation files, the other feeds invented
// connection statuses straight to ConnectionsAnswer.
struct Reply {
    // Stays 0 when the connection fails or the answer has no HTTP/1.1 status line, so a failed
    // exchange cannot pass for an expected status.
    int status = 0;
    std::string body;
};

// One request on its own connection, every step bounded.
Reply Call(int port, const std::string& method, const std::string& path,
           const std::string& authorization, const std::string& body = "") {
    Reply reply;
    const int fd = ConnectTo(port);
    if (fd < 0) return reply;
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // An empty string leaves the header out altogether, which is how the token test asks with no
    // credentials.
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    // The length is sent even for an empty body, as 0, so the server has no body left to wait for.
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    std::string answer;
    if (SendAll(fd, request)) answer = ReadFor(fd, 5000);
    close(fd);
    // The prefix is nine characters long and the status the three after it: "HTTP/1.1 404 Not
    // Found" gives 404.
    if (answer.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(answer.substr(9, 3));
    // The first blank line ends the head. Without one the body stays empty, though the status may
    // already be set.
    const std::size_t start = answer.find("\r\n\r\n");
    if (start != std::string::npos) reply.body = answer.substr(start + 4);
    return reply;
}

// Puts a running control interface and its token file on top of the relay fixture. Tests that
// start further instances borrow the same adapter, reactor and folder, and port 0 keeps them from
// colliding with this one.
class ServiceControlTest : public RelayTest {
  protected:
    void SetUp() override {
        RelayTest::SetUp();
        // The file ends in a newline while the requests carry the token without it, so the tests
        // also rely on the line end not being part of the token. The file has to be closed to
        // other users, or Start refuses it.
        ASSERT_TRUE(WriteOwnFile(folder.File("token"), std::string(kToken) + "\n"));
        std::string error;
        over = std::make_unique<RelayControlOver>(*relay);
        // Port 0 lets the system pick a free port, which control->Port() then tells. A null result
        // is the failure and error holds its reason; the fatal assertion keeps the test body from
        // running without an interface.
        control = ServiceControl::Start({"127.0.0.1:0", folder.File("token")}, "kavreld", *over,
                                        reactor, error);
        ASSERT_NE(control, nullptr) << error;
    }
    // The reverse of SetUp: control was given the adapter and the adapter the relay, so each goes
    // before the thing it refers to.
    void TearDown() override {
        control.reset();
        over.reset();
        RelayTest::TearDown();
    }
    // The request, answered while the relay's loop runs here.
    Reply Ask(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& authorization = std::string("Bearer ") + kToken) {
        // Call blocks until its answer is read, while the loop has to run on this thread, so the
        // request needs a thread of its own. The port is read before that thread starts, which
        // keeps it from touching control. The strings are captured by reference, which holds
        // because get() waits for the thread before Ask returns.
        std::future<Reply> reply = std::async(std::launch::async, [&, port = control->Port()] {
            return Call(port, method, path, authorization, body);
        });
        // A wait of zero only polls, so the loop keeps turning between checks. The limit is twice
        // what Call allows for its read, so a slow answer is reported by Call's own bound first.
        EXPECT_TRUE(Run(
            [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            10000));
        return reply.get();
    }
    // Both channels servers, `count` peers on channel 2; their sockets.
    std::vector<int> OpenWithPeers(int count) {
        const int port1 = ServerChannel(1);
        const int port2 = ServerChannel(2);
        relay->ConnectAll();
        Settle();
        // This peer on channel 1 is not returned but still counts as a connection:
        // OpenWithPeers(3) gives four rows in GET /connections.
        Join(1, port1);
        std::vector<int> peers;
        for (int i = 0; i < count; ++i) peers.push_back(Join(2, port2));
        return peers;
    }

    // The refusal test spells out shortened and upper-case variants of this value, so a change
    // here has to be made there too.
    static constexpr const char* kToken = "t0ken-of-the-test";
    TempFolder folder;
    std::unique_ptr<RelayControlOver> over;  // what the control interface acts through
    std::unique_ptr<ServiceControl> control;
};

// A datagram has no reset: the call is refused, not answered as applied, and the faults in
// force stay.
TEST_F(ServiceControlTest, AResetFaultTowardUdpIsRefused) {
    ServerChannel(1);
    ServerChannel(2);
    window.values.Of(2).udp = true;
    relay->ConnectAll();
    Settle();
    // A fault already in force lets the last check tell "left as it was" from "cleared" or
    // "replaced".
    ASSERT_EQ(Ask("PUT", "/faults", R"({"2": {"DELAY": 10}})").status, 200);
    const Reply refused = Ask("PUT", "/faults", R"({"2": {"RESETAFTER": 5}})");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(log.lines.back().find("RESETAFTER=5"), std::string::npos) << log.lines.back();
    // With exceptions turned off, a body that is not JSON parses to a discarded value and fails
    // the comparison instead of throwing. Comparing parsed values leaves key order and spacing out
    // of it.
    EXPECT_EQ(nlohmann::json::parse(Ask("GET", "/faults").body, nullptr, false),
              nlohmann::json::parse(R"({"1": {}, "2": {"DELAY": 10}})"));
}

// QUEUE=1: each client's queue depth in GET /connections (the request the device is
// answering is not waiting), null for the device's connection.
TEST_F(ServiceControlTest, ConnectionsShowEachClientsQueueDepth) {
    // With a line feed as the end of a frame, the three lines that one client sends in a single
    // write count as three requests.
    window.values.Of(1).frame = "<LF>";
    window.values.Of(2).frame = "<LF>";
    window.values.queue = "1";
    const int port1 = ServerChannel(1);
    int port2 = 0;
    // Channel 2 connects out here and the test plays the device behind it. The listener's port is
    // kept because it identifies the device's row in the table later.
    const int listener = ClientChannelOfListener(2, &port2);
    relay->ConnectAll();
    Settle();
    const int device = AcceptUpstream(listener);
    ASSERT_GE(device, 0);
    // The device's connection has to be held before the clients send, so that the first request
    // has somewhere to go.
    ASSERT_TRUE(Run([&] { return relay->ConnectionsHeld(2) == 1; }));
    const int a = Join(1, port1);
    const int b = Join(1, port1);
    ASSERT_TRUE(SendAll(a, "a1\na2\na3\n"));
    ASSERT_TRUE(SendAll(b, "b1\n"));
    // This total counts each request accepted, the one passed straight on included: three from a
    // and one from b make 4. Waiting for it ensures that all of them have arrived before the
    // depths are read.
    ASSERT_TRUE(Run([&] { return relay->ChannelTotals(1).requestsQueued == 4; }));
    EXPECT_EQ(ReadFor(device, 500), "a1\n") << "one request out at a time";
    const Reply table = Ask("GET", "/connections");
    ASSERT_EQ(table.status, 200);
    const nlohmann::json rows = nlohmann::json::parse(table.body, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 3u) << table.body;
    std::map<int, nlohmann::json> queued;  // by the peer's port
    // The port in a row is the peer's own end, so a client is found by the local port of its
    // socket.
    for (const nlohmann::json& row : rows) queued[row["port"].get<int>()] = row["queued"];
    // a1 is out at the device, so a2 and a3 wait for client a, a depth of 2, and b1 waits for
    // client b, a depth of 1.
    EXPECT_EQ(queued[std::stoi(LocalPortText(a))], 2) << table.body;
    EXPECT_EQ(queued[std::stoi(LocalPortText(b))], 1) << table.body;
    EXPECT_TRUE(queued[port2].is_null()) << table.body;
}

// Six authorizations, each tried on a call that acts and one that only reads: none at all, the
// scheme alone, one character short, one too many, another scheme, and the token in the wrong
// case. That makes the 12 refusals the stderr tally has to add up to.
TEST_F(ServiceControlTest, RefusesEveryCallWithoutTheRightToken) {
    const std::vector<int> peers = OpenWithPeers(1);
    // Counted after the peers have joined, so the later comparison covers the refused calls alone.
    const std::size_t lines = Lines();
    // Started before the first refusal and read after the interface is gone, so that no line of
    // the tally falls outside the capture.
    testing::internal::CaptureStderr();
    const std::string send = R"({"channel": 2, "text": "x"})";
    for (const std::string& authorization :
         {std::string(), std::string("Bearer"), std::string("Bearer t0ken-of-the-tes"),
          std::string("Bearer ") + kToken + "x", std::string("Basic ") + kToken,
          std::string("Bearer T0KEN-OF-THE-TEST")}) {
        EXPECT_EQ(Ask("POST", "/send", send, authorization).status, 401) << authorization;
        EXPECT_EQ(Ask("GET", "/connections", "", authorization).status, 401) << authorization;
    }
    EXPECT_EQ(Lines(), lines);
    EXPECT_EQ(ReadFor(peers[0], 100), "");
    // The right token still works straight after twelve refusals: wrong guesses do not lock out
    // the holder.
    EXPECT_EQ(Ask("GET", "/connections").status, 200);
    EXPECT_EQ(Ask("GET", "/connections", "", std::string("bearer ") + kToken).status, 200)
        << "the scheme's name in any case";

    // At most a line a second, and by the end every refusal has been counted in one.
    control.reset();
    // TearDown resets control again, which does nothing on an empty pointer.
    const std::string said = testing::internal::GetCapturedStderr();
    std::uint64_t told = 0;
    const std::string marker = "refused ";
    // The refusals may be spread over several lines, each with its own count after the marker, so
    // the counts are added up: lines with 1 and 11 would give 12. stoull stops at the first
    // character that is not a digit.
    for (std::size_t at = said.find(marker); at != std::string::npos;
         at = said.find(marker, at + 1)) {
        told += std::stoull(said.substr(at + marker.size()));
    }
    EXPECT_EQ(told, 12u) << said;
}

TEST_F(ServiceControlTest, RefusesWhatItCannotReadWithTheReasonAndSendsNothing) {
    const std::vector<int> peers = OpenWithPeers(1);
    const std::size_t lines = Lines();
    // A body that cannot be taken gets 400, while a readable one naming an unknown connection, or
    // a path that is no route, gets 404. A misspelt key such as "chek" is refused by name, not
    // ignored. The two reasons with 文字目 give a position counted from 1: the "<" of "ok<STY>" is
    // the third character, and the "g" of "02 4g" the fifth, the space included.
    const struct {
        std::string path;
        std::string body;
        int status;
        std::string reason;
    } cases[] = {
        {"/send", "{\"channel\": 2, \"text\": \"x\"", 400, "not JSON"},
        {"/send", "[1, 2]", 400, "not a JSON object"},
        {"/send", R"({"channel": 3, "text": "x"})", 400, "channel"},
        {"/send", R"({"channel": "2", "text": "x"})", 400, "channel"},
        {"/send", R"({"channel": 2})", 400, "text"},
        {"/send", R"({"channel": 2, "text": "x", "hex": "00"})", 400, "not both"},
        {"/send", R"({"channel": 2, "text": "x", "ending": "CRLFX"})", 400, "ending"},
        {"/send", R"({"channel": 2, "text": "x", "chek": "LRC"})", 400, "chek"},
        {"/send", R"({"channel": 2, "text": "ok<STY>"})", 400, "3文字目"},
        {"/send", R"({"channel": 2, "hex": "02 4g"})", 400, "5文字目"},
        {"/send", R"({"connection": 999999, "text": "x"})", 404, "999999"},
        {"/send", R"({"channel": 1, "connection": -1, "text": "x"})", 400, "connection"},
        {"/close", R"({"connection": 999999})", 404, "999999"},
        {"/close", R"({"id": 1})", 400, "id"},
        {"/close", "", 400, "not JSON"},
        {"/nothing", "{}", 404, "/nothing"},
    };
    for (const auto& c : cases) {
        const Reply reply = Ask("POST", c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
        const nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
        // Fatal, because looking up a missing key in a const JSON object is undefined.
        ASSERT_TRUE(answer.is_object() && answer.contains("error")) << reply.body;
        EXPECT_NE(answer["error"].get<std::string>().find(c.reason), std::string::npos)
            << c.body << ": " << reply.body;
    }
    // The path is a route, only not for GET, hence 405 and not 404.
    EXPECT_EQ(Ask("GET", "/send").status, 405);
    EXPECT_EQ(Lines(), lines) << "no line: nothing was sent or closed";
    EXPECT_EQ(ReadFor(peers[0], 100), "");
    // One peer on each channel is still there, so the refused /close calls closed nothing.
    EXPECT_EQ(relay->Connections().size(), 2u);
}

TEST_F(ServiceControlTest, SendsToTheOneConnectionOfThreeItNamesAndClosesIt) {
    const std::vector<int> peers = OpenWithPeers(3);
    const Reply table = Ask("GET", "/connections");
    ASSERT_EQ(table.status, 200);
    const nlohmann::json rows = nlohmann::json::parse(table.body, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 4u) << table.body;
    // Zero stands for "not found" here, so the test depends on a real id not being 0.
    std::uint64_t chosen = 0;
    for (const nlohmann::json& row : rows) {
        for (const char* key : {"id", "channel", "peer", "port", "bytesSent", "bytesReceived"}) {
            EXPECT_TRUE(row.contains(key)) << key;
        }
        // An id can only be learnt from the table, so the row is picked by channel and peer port.
        // The middle peer is chosen so that delivery to the first or the last would show.
        if (row["channel"] == 2 && row["port"] == std::stoi(LocalPortText(peers[1]))) {
            chosen = row["id"].get<std::uint64_t>();
        }
    }
    ASSERT_NE(chosen, 0u);

    // Eight bytes should go out: the start byte, four characters, the end byte and the LRC as two
    // hex digits. They are expected at the named connection alone.
    const Reply sent = Ask("POST", "/send",
                           R"({"connection": )" + std::to_string(chosen) +
                               R"(, "text": "<STX>01RD<ETX>", "check": "LRC", "checkAs": "hex"})");
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(nlohmann::json::parse(sent.body, nullptr, false)["receivers"], 1) << sent.body;
    // 0x02 '0' '1' 'R' 'D' 0x03 add up to 0xFC: the LRC 0x04, written "04".
    EXPECT_EQ(ReadFor(peers[1], 500), std::string("\x02"
                                                  "01RD\x03"
                                                  "04",
                                                  8));
    // The other two peers share channel 2 with the chosen one, so silence here shows that the id,
    // not the channel, decided who received it.
    EXPECT_EQ(ReadFor(peers[0], 100), "");
    EXPECT_EQ(ReadFor(peers[2], 100), "");

    // Named by channel alone, the message goes to all three peers. The hex form takes "0x"
    // prefixes and commas: 0x50 and 0x49 are "P" and "I", and the ending adds a line feed.
    const Reply all = Ask("POST", "/send", R"({"channel": 2, "hex": "0x50,0x49", "ending": "LF"})");
    EXPECT_EQ(all.status, 200) << all.body;
    // "bytes" is the length of one message, 3, not the 9 sent to the three receivers together. The
    // body is compared as text, so its key order and closing newline count too.
    EXPECT_EQ(all.body, "{\"bytes\":3,\"receivers\":3,\"refused\":0}\n");
    for (int peer : peers) EXPECT_EQ(ReadFor(peer, 500), "PI\n");

    const Reply closed = Ask("POST", "/close", R"({"connection": )" + std::to_string(chosen) + "}");
    EXPECT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(log.lines.back(), Line("切断", 2, "127.0.0.1", LocalPortText(peers[1])));
    // Four connections before, three on channel 2 and one on channel 1, and one fewer now.
    EXPECT_EQ(relay->Connections().size(), 3u);
    // A closed id is answered like one that never existed.
    EXPECT_EQ(Ask("POST", "/send",
                  R"({"channel": 1, "connection": )" + std::to_string(chosen) + R"(, "text": "x"})")
                  .status,
              404);
}

// A PUT is checked in full before any of it takes effect. The test first sends bodies with
// something wrong in them, then sets, reads back and clears faults, and last closes a channel
// through /faults/close.
TEST_F(ServiceControlTest, SwitchesFaultsWholeOrNotAtAll) {
    OpenWithPeers(1);
    EXPECT_EQ(Ask("PUT", "/faults", R"({"2": {"HANG": 1}})", "Bearer wrong").status, 401);
    // Taken after the call with the wrong token, so the comparison below is about the refused
    // bodies only.
    const std::size_t lines = Lines();
    for (const char* body :
         {R"({"2": {"DELAY": "100"}})", R"({"1": {"DELAY": 100}, "2": {"DELAY": -5}})",
          R"({"3": {}})", R"({"1": {"FLIP": 2}})", R"({"1": {"SPEED": 1}})", R"({"1": 5})", "[]",
          "{"}) {
        // The telling body is the one with a good DELAY for channel 1 and a negative one for
        // channel 2: applied entry by entry, it would leave channel 1 delayed, which AnyFault()
        // below would show.
        const Reply reply = Ask("PUT", "/faults", body);
        EXPECT_EQ(reply.status, 400) << body << ": " << reply.body;
        EXPECT_TRUE(nlohmann::json::parse(reply.body, nullptr, false).contains("error")) << body;
    }
    EXPECT_EQ(Lines(), lines) << "nothing applied";
    EXPECT_FALSE(relay->AnyFault());
    // There is no DELETE for faults; they are cleared by a PUT with an empty object, as further
    // down.
    EXPECT_EQ(Ask("DELETE", "/faults").status, 405);

    // HANG may be given as true but is logged and read back as 1. The log line has its own order,
    // DELAY, HANG, FLIP, whatever the order in the body.
    const Reply put = Ask("PUT", "/faults", R"({"2": {"DELAY": 100, "FLIP": 0.5, "HANG": true}})");
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(log.lines.back(), "障害 2=DELAY=100 HANG=1 FLIP=0.5");
    const Reply got = Ask("GET", "/faults");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(nlohmann::json::parse(got.body, nullptr, false),
              nlohmann::json::parse(R"({"1": {}, "2": {"DELAY": 100, "HANG": 1, "FLIP": 0.5}})"))
        << got.body;
    // An empty object clears the channel's faults instead of leaving them alone, and the log
    // writes that as なし, "none".
    EXPECT_EQ(Ask("PUT", "/faults", R"({"2": {}})").status, 200);
    EXPECT_EQ(log.lines.back(), "障害 2=なし");
    EXPECT_FALSE(relay->AnyFault());

    // The pulled cable at a moment the suite chooses.
    for (const char* body :
         {R"({"channel": 3})", R"({"reset": true})", R"({"channel": 1, "now": 1})"}) {
        // Refused in turn: a channel that does not exist, no channel at all, and a key that is not
        // known.
        EXPECT_EQ(Ask("POST", "/faults/close", body).status, 400) << body;
    }
    // One connection is closed because OpenWithPeers put a single peer on channel 1; the peer on
    // channel 2 is not counted.
    const Reply closed = Ask("POST", "/faults/close", R"({"channel": 1, "reset": true})");
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(nlohmann::json::parse(closed.body, nullptr, false),
              nlohmann::json::parse(R"({"closed": 1})"))
        << closed.body;
    EXPECT_NE(log.lines.back().find("障害:RESET"), std::string::npos) << log.lines.back();
}

// Each failed start gives a null pointer and a one-line reason, whether the setting, the file, its
// content or the address is at fault.
TEST_F(ServiceControlTest, DoesNotStartWithoutAReadableToken) {
    // Once the line end is dropped nothing is left. The file is written as the owner's own, so it
    // is refused for being empty and not for its mode.
    ASSERT_TRUE(WriteOwnFile(folder.File("empty"), "\n"));
    const struct {
        ServiceControl::Setting setting;
        std::string reason;
    } cases[] = {
        {{"127.0.0.1:0", ""}, "CONTROLTOKEN"},
        {{"127.0.0.1:0", folder.File("none")}, "No such file"},
        {{"127.0.0.1:0", folder.File("empty")}, "no token"},
        {{"localhost:0", folder.File("token")}, "is not <IPv4 address>:<port>"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(ServiceControl::Start(c.setting, "kavreld", *over, reactor, error), nullptr);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// As ssh refuses such a key: a token that other users may open is no secret. The mode is
// the file's, not the link's.
TEST_F(ServiceControlTest, RefusesATokenFileOtherUsersMayOpen) {
    const std::string path = folder.File("token");
    const std::string link = folder.File("link");
    // The link lets the cases tell the name given from the file behind it: the mode judged is the
    // target's, while the message carries the name as it was given.
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    // Each refused mode has one bit set for the group or for others; read, write and execute are
    // tried for both, and any of them is enough.
    const struct {
        mode_t mode;
        std::string named;
        bool taken;
    } cases[] = {{0600, path, true},  {0400, path, true},  {0600, link, true},  {0644, path, false},
                 {0644, link, false}, {0640, path, false}, {0604, path, false}, {0620, path, false},
                 {0602, path, false}, {0610, path, false}, {0601, path, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        char mode[8];
        // Four octal digits with the leading zero, such as "0644", the form the error message
        // uses.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        std::string error;
        testing::internal::CaptureStderr();
        // The interface is a temporary, gone by the end of this statement, so the capture covers
        // its shutdown as well as its start.
        const bool started = ServiceControl::Start({"127.0.0.1:0", c.named}, "kavreld", *over,
                                                   reactor, error) != nullptr;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a refusal is one line";
        EXPECT_EQ(started, c.taken) << mode << " " << c.named << ": " << error;
        if (c.taken) continue;
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_NE(error.find("(mode " + std::string(mode) + ")"), std::string::npos) << error;
        EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// A hundred peers that send half a request and wait held every server thread in turn for
// its whole time: the next request waited 75 s. They wait in front of the server now.
TEST_F(ServiceControlTest, AnswersAtOnceWhileAHundredHalfSentRequestsAreHeld) {
    OpenWithPeers(1);
    // The sockets are kept open until the end, since closing one early would release the hold the
    // test is about.
    std::vector<int> halves;
    for (int i = 0; i < 100; ++i) {
        const int fd = ConnectTo(control->Port());
        ASSERT_GE(fd, 0) << i;
        halves.push_back(fd);
        // The request line is complete, but the blank line that ends the head is missing, so the
        // server cannot answer yet.
        ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\n"));
    }
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const Reply reply = Ask("GET", "/connections");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply.status, 200) << i;
        // A second is the promise; the margin is for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(3)) << i;
    }
    for (int fd : halves) close(fd);
}

// The refusal's line names the peer that asked, not the guard's own connection to the
// server.
TEST_F(ServiceControlTest, ARefusalNamesThePeerThatAsked) {
    testing::internal::CaptureStderr();
    // Ask cannot be used because it does not choose the address it connects from. This peer uses a
    // loopback address of its own, which tells it apart from a connection made by the interface
    // itself. It sends no Authorization header.
    std::future<std::string> answer = std::async(std::launch::async, [port = control->Port()] {
        const int fd = ConnectFromTo("127.0.0.7", "127.0.0.1", port);
        std::string got;
        if (fd >= 0 && SendAll(fd, "GET /connections HTTP/1.1\r\nHost: x\r\n\r\n")) {
            got = ReadFor(fd, 3000);
        }
        if (fd >= 0) close(fd);
        return got;
    });
    EXPECT_TRUE(
        Run([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            10000));
    EXPECT_EQ(answer.get().rfind("HTTP/1.1 401", 0), 0u);
    // Stopping the interface makes it tell any refusal not yet reported, so this comes before the
    // capture is read.
    control.reset();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("refused 1 request(s) without the right token, the last from 127.0.0.7"),
              std::string::npos)
        << said;
}

// Beyond the loopback anyone who reaches the port may try tokens, and plain HTTP carries
// the one that works: a warning says so, with the port it listens on.
TEST_F(ServiceControlTest, ListeningBeyondTheLoopbackIsToldAsAWarning) {
    for (const std::string address : {"127.0.0.2:0", "0.0.0.0:0"}) {
        testing::internal::CaptureStderr();
        std::string error;
        auto beyond = ServiceControl::Start({address, folder.File("token")}, "kavreld", *over,
                                            reactor, error);
        // Read before the assertion, so that a failed start does not return with the capture still
        // open.
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_NE(beyond, nullptr) << error;
        // Another address of the loopback network is as quiet as the usual one; only the wildcard
        // address draws the warning.
        if (address != "0.0.0.0:0") {
            EXPECT_EQ(said, "") << address;
            continue;
        }
        EXPECT_EQ(said,
                  "kavreld: WARNING: the control interface listens beyond the loopback, at "
                  "0.0.0.0:" +
                      std::to_string(beyond->Port()) +
                      ": whoever reaches it may try tokens, and HTTP carries the token "
                      "unencrypted\n");
    }
}

}  // namespace
}  // namespace kavrel::test

namespace kavrel::test {
namespace {

// The rules listed and turned on by their number: a rule turned on answers at once, one
// that does not exist or a body that is no switch is refused.
TEST_F(ServiceControlTest, ListsTheRulesAndTurnsOneOnByItsNumber) {
    // The only rule has the number 7, so neither its position nor the count of rules can pass for
    // its number.
    ASSERT_TRUE(WriteFileBytes(folder.File("Kavrel.rules"),
                               "[RULE7]\nCHANNEL=1\nMATCH=ping\nANSWER=pong\nMODE=ANSWER\n"));
    RulesFile file = ReadRulesFile(folder.File("Kavrel.rules"));
    ASSERT_TRUE(file.Ok());
    relay->SetAnswerRules(std::move(file.rules));
    const int port1 = ServerChannel(1);
    ServerChannel(2);
    relay->ConnectAll();
    Settle();
    const int client = Join(1, port1);

    const Reply listed = Ask("GET", "/rules");
    ASSERT_EQ(listed.status, 200);
    const auto rules = nlohmann::json::parse(listed.body);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["rule"], 7);
    EXPECT_EQ(rules[0]["on"], false);
    EXPECT_EQ(rules[0]["match"], "ping");

    ASSERT_TRUE(SendAll(client, "ping"));
    // The rule is off as loaded, so the first ping gets no answer.
    EXPECT_EQ(ReadFor(client, 200), "");
    // Three different refusals: no rule 8, a 1 where a boolean is needed, and a method the route
    // does not take.
    EXPECT_EQ(Ask("PUT", "/rules/8", R"({"on": true})").status, 404);
    EXPECT_EQ(Ask("PUT", "/rules/7", R"({"on": 1})").status, 400);
    EXPECT_EQ(Ask("POST", "/rules/7", R"({"on": true})").status, 405);
    const Reply on = Ask("PUT", "/rules/7", R"({"on": true})");
    ASSERT_EQ(on.status, 200);
    EXPECT_EQ(nlohmann::json::parse(on.body)[0]["on"], true);
    ASSERT_TRUE(SendAll(client, "ping"));
    std::string got;
    // The answer may arrive in pieces, so short reads are gathered between turns of the loop until
    // four characters are there. Run's result is not needed, because the comparison below judges
    // what came.
    Run([&] {
        got += ReadFor(client, 1);
        return got.size() >= 4;
    });
    EXPECT_EQ(got, "pong");
    // Only the second ping counts; the one sent while the rule was off does not.
    EXPECT_EQ(nlohmann::json::parse(Ask("GET", "/rules").body)[0]["answered"], 1);
}

// The routes the requests are matched against are the ones the manual and the man page
// list, each once and in the same order.
TEST(ServiceControlRoutes, TheManualAndTheManPageListTheRoutesOfTheTable) {
    // The table in the code is the yardstick. Whole lists are compared, so a route left out,
    // listed twice or out of order fails.
    std::vector<std::string> table;
    for (const ServiceControl::Route& route : ServiceControl::Routes()) {
        table.push_back(std::string(route.method) + " " + route.path);
    }
    // Reads from the source tree. A file that cannot be opened fails the expectation and gives an
    // empty list.
    const auto lines = [](const std::string& file) {
        std::ifstream in(std::string(KAVREL_SOURCE_DIR) + "/" + file);
        EXPECT_TRUE(in) << file;
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    };
    std::vector<std::string> manual;
    bool inRoutes = false;
    // Takes the first cell of a table row when it is a route in backquotes: "| `GET /faults` |
    // ..." gives "GET /faults".
    const std::regex row(R"(^\| `([A-Z]+ /[^`]*)` \|)");
    for (const std::string& line : lines("docs/control-interface.md")) {
        // Each second-level heading switches the search on or off, so tables in other sections are
        // passed over. A "### " heading does not match the prefix and leaves it as it is.
        if (line.rfind("## ", 0) == 0) inRoutes = line == "## The routes";
        std::smatch found;
        if (inRoutes && std::regex_search(line, found, row)) manual.push_back(found[1]);
    }
    EXPECT_EQ(manual, table) << "docs/control-interface.md#the-routes";

    std::vector<std::string> man;
    // Matches a bold entry, quoted or not, with an optional italic n after it: .BI "PUT /rules/" n
    // becomes "PUT /rules/{n}", the table's spelling. The raw string has a delimiter of its own
    // because the pattern contains a parenthesis followed by a quote.
    const std::regex entry(R"re(^\.BI? "?((GET|POST|PUT|DELETE|PATCH) /[^" ]*)"?( n)?$)re");
    for (const std::string& line : lines("dist/man/kavreld.1.in")) {
        std::smatch found;
        if (std::regex_match(line, found, entry)) {
            man.push_back(found[1].str() + (found[3].matched ? "{n}" : ""));
        }
    }
    EXPECT_EQ(man, table) << "dist/man/kavreld.1.in";
}

}  // namespace
}  // namespace kavrel::test

namespace kavrel::test {
namespace {

// GET /connections carries what 通信状況 shows of each connection's replies: the last, the
// median and the 99th percentile in ms (null before the first), and the unanswered count.
TEST(ConnectionsAnswerTest, ReplyTimesAndUnansweredRequests) {
    const auto now = CounterClock::now();
    ConnectionStatus quiet;
    quiet.id = 1;
    quiet.channel = 1;
    ConnectionStatus device;
    device.id = 2;
    device.channel = 2;
    // In order of size the 101 times are 99 of 10 ms, then 12, then 900. The median is the 51st,
    // 10 ms; the 99th percentile falls on the 100th, 12 ms, so the single slow reply does not show
    // in it. The 12 is added last, so that the last time differs from the largest.
    for (int i = 0; i < 99; ++i) device.counters.replies.Add(std::chrono::milliseconds(10));
    device.counters.replies.Add(std::chrono::milliseconds(900));
    device.counters.replies.Add(std::chrono::milliseconds(12));
    device.counters.unanswered = 3;
    const ControlAnswer answer = ConnectionsAnswer({quiet, device}, now);
    ASSERT_EQ(answer.status, 200);
    const nlohmann::json rows = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 2u) << answer.body;
    // A connection with no replies has no time to show, so the three times are null, while its
    // count of unanswered requests is a plain 0.
    EXPECT_TRUE(rows[0]["replyLastMs"].is_null());
    EXPECT_TRUE(rows[0]["replyMedianMs"].is_null());
    EXPECT_TRUE(rows[0]["replyP99Ms"].is_null());
    EXPECT_EQ(rows[0]["unanswered"], 0);
    EXPECT_DOUBLE_EQ(rows[1]["replyLastMs"].get<double>(), 12);
    EXPECT_NEAR(rows[1]["replyMedianMs"].get<double>(), 10, 0.3);
    EXPECT_NEAR(rows[1]["replyP99Ms"].get<double>(), 12, 0.4);
    EXPECT_EQ(rows[1]["replies"], 101);
    EXPECT_EQ(rows[1]["unanswered"], 3);
}

}  // namespace
}  // namespace kavrel::test
