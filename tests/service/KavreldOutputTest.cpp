// kavreld's OUTPUT=JSON: one JSON object a line on standard output, the day file as before,
// and under systemd the same fields for the journal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "KavreldProcess.h"
#include "LoopbackPeer.h"
#include "platform/Cp932.h"

namespace kavrel::test {
namespace {

std::vector<std::string> SplitLines(const std::string& text, std::string_view end) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = text.find(end); at != std::string::npos;
         start = at + end.size(), at = text.find(end, start)) {
        lines.push_back(text.substr(start, at - start));
    }
    return lines;
}

// Whether kavreld was built with the journal's library (its start line does not say).
bool JournalFieldsBuilt() {
    return KAVREL_JOURNAL_BUILT != 0;
}

class KavreldOutputTest : public testing::Test {
  public:
    void Settings(const std::string& text, const std::string& instance = "test") {
        ASSERT_TRUE(WriteFileBytes(folder.File("Kavrel" + instance + ".ini"), Utf8ToCp932(text)));
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
    }
    int Connect(int port) {
        const int fd = ConnectTo(port);
        fds.push_back(fd);
        return fd;
    }
    // Relays one block with a byte the text shows by name and a Japanese character, then
    // ends: the lines of two listeners, two connections, their data and their ends.
    void RelayABlockAndEnd(const std::vector<std::string>& environment = {}, int output = -1,
                           const std::string& instance = "test") {
        const ReservedPort port1;
        const ReservedPort port2;
        Settings("[TCPIP1]\nPORT=" + std::to_string(port1) +
                     "\n[TCPIP2]\nPORT=" + std::to_string(port2) +
                     "\n[START]\nCONECT=0\n[DATA]\nLISTSAVE=1\n[SERVICE]\nOUTPUT=json\n",
                 instance);
        ASSERT_TRUE(kavreld.Start({instance}, output, environment));
        ASSERT_TRUE(WaitForObjects(2)) << kavreld.Errors();
        const int source = Connect(port1);
        const int sink = Connect(port2);
        ASSERT_TRUE(WaitForObjects(4));
        ASSERT_TRUE(SendAll(source, Utf8ToCp932("A\tあ\r\n")));
        ASSERT_EQ(ReadFor(sink, 2000, 6), Utf8ToCp932("A\tあ\r\n"));
        kavreld.Signal(SIGTERM);
        EXPECT_EQ(kavreld.WaitForExit(5000), 0) << kavreld.Errors();
    }
    bool WaitForObjects(std::size_t count) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (SplitLines(kavreld.Output(), "\n").size() < count) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::string DayFile() const {
        std::string bytes;
        for (const auto& entry : std::filesystem::directory_iterator(folder.File("Logtest"))) {
            bytes += ReadFileBytes(entry.path());
        }
        return bytes;
    }

    TempFolder folder;
    KavreldProcess kavreld{folder};
    std::vector<int> fds;
};

// Every line is one JSON object that jq reads; each is the day file's line of the same
// event, in order, with its facts as fields.
TEST_F(KavreldOutputTest, JsonOutputGivesOneObjectPerDayFileLine) {
    RelayABlockAndEnd();
    const std::vector<std::string> objects = SplitLines(kavreld.Output(), "\n");
    const std::vector<std::string> records = SplitLines(DayFile(), "\r\n");
    ASSERT_EQ(objects.size(), records.size()) << kavreld.Output();
    ASSERT_GE(objects.size(), 8u);
    int data = 0;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const nlohmann::json object = nlohmann::json::parse(objects[i], nullptr, false);
        ASSERT_TRUE(object.is_object()) << objects[i];
        // "2027/01/04 09:00:00 " in the day file, "2027-01-04T09:00:00.123+09:00" here.
        const std::string record = Cp932ToUtf8(records[i]);
        const std::string time = object.value("time", "");
        ASSERT_EQ(time.size(), 29u) << time;
        std::string stamp = time.substr(0, 19);
        std::replace(stamp.begin(), stamp.end(), '-', '/');
        stamp[10] = ' ';
        EXPECT_EQ(record.substr(0, 20), stamp + " ");
        EXPECT_EQ(object.value("line", ""), record.substr(20));
        EXPECT_EQ(object.value("instance", ""), "test");
        EXPECT_TRUE(object.contains("channel") && object.contains("peer") &&
                    object.contains("port"))
            << objects[i];
        const std::string event = object.value("event", "");
        if (event == "received" || event == "sent") {
            ++data;
            EXPECT_EQ(object.value("bytes", 0), 6);
            EXPECT_EQ(object.value("hex", ""), "410982a00d0a");
            EXPECT_EQ(object.value("text", ""), "A<09>あ<CR><LF>");
            EXPECT_EQ(object.value("peer", ""), "127.0.0.1");
            EXPECT_EQ(object.value("channel", 0), event == "received" ? 1 : 2);
        } else {
            EXPECT_TRUE(event == "connected" || event == "disconnected") << objects[i];
            EXPECT_FALSE(object.contains("bytes")) << objects[i];
        }
    }
    EXPECT_EQ(data, 2);
    // jq, as a log pipeline reads it: every line an object.
    if (std::system("command -v jq >/dev/null 2>&1") == 0) {
        const std::string command = "jq -e -s 'length == " + std::to_string(objects.size()) +
                                    " and all(.[]; type == \"object\")' " +
                                    folder.File("stdout.txt") + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
    } else {
        GTEST_LOG_(INFO) << "jq not installed: its check is left out";
    }
}

// JOURNAL_STREAM naming standard output, as systemd sets it for the unit's output.
struct JournalOutput {
    explicit JournalOutput(const TempFolder& folder)
        : fd(open(folder.File("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
        struct stat status {};
        if (fd >= 0 && fstat(fd, &status) == 0) {
            stream = "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
                     std::to_string(status.st_ino);
        }
    }
    ~JournalOutput() {
        if (fd >= 0) close(fd);
    }
    int fd;
    std::string stream;
};

bool JournalRunning() {
    return access("/run/systemd/journal/socket", W_OK) == 0;
}

// Under systemd with no journal to take the lines: the relay goes on, the lines go to
// standard output as JSON after all, and one line on standard error says why.
TEST_F(KavreldOutputTest, WithoutAJournalTheLinesStayOnStandardOutput) {
    if (JournalRunning()) GTEST_SKIP() << "a journal runs here: the test of its fields runs";
    const JournalOutput output(folder);
    ASSERT_FALSE(output.stream.empty());
    RelayABlockAndEnd({output.stream}, output.fd);
    const std::vector<std::string> objects = SplitLines(kavreld.Output(), "\n");
    EXPECT_EQ(objects.size(), SplitLines(DayFile(), "\r\n").size());
    int data = 0;
    for (const std::string& line : objects) {
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(object.is_object()) << line;
        data += object.value("hex", "") == "410982a00d0a" ? 1 : 0;
    }
    EXPECT_EQ(data, 2);
    if (JournalFieldsBuilt()) {
        EXPECT_NE(kavreld.Errors().find("journal"), std::string::npos) << kavreld.Errors();
    }
}

// Where a journal runs: the lines are its entries, each with the KAVREL_ fields, and not
// on standard output a second time.
TEST_F(KavreldOutputTest, UnderSystemdTheLinesAreJournalEntriesWithTheirFields) {
    if (!JournalRunning()) GTEST_SKIP() << "no journal runs here (/run/systemd/journal/socket)";
    if (!JournalFieldsBuilt()) GTEST_SKIP() << "built without libsystemd";
    if (std::system("command -v journalctl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no journalctl";
    const std::string instance = "journal" + std::to_string(getpid());
    const JournalOutput output(folder);
    RelayABlockAndEnd({output.stream}, output.fd, instance);
    EXPECT_EQ(kavreld.Output(), "");
    const std::string listing = folder.File("journal.json");
    std::string entries;
    // The journal takes a moment to make what it was sent readable.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string command = "journalctl -o json --no-pager KAVREL_INSTANCE=" + instance +
                                    " > " + listing + " 2>/dev/null";
        if (std::system(command.c_str()) == 0) entries = ReadFileBytes(listing);
        if (SplitLines(entries, "\n").size() >= SplitLines(DayFile(), "\r\n").size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::vector<std::string> lines = SplitLines(entries, "\n");
    ASSERT_EQ(lines.size(), SplitLines(DayFile(), "\r\n").size()) << entries;
    int data = 0;
    for (const std::string& line : lines) {
        const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(entry.is_object()) << line;
        EXPECT_TRUE(entry.contains("KAVREL_EVENT") && entry.contains("KAVREL_PEER")) << line;
        if (entry.value("KAVREL_HEX", "") == "410982a00d0a") {
            ++data;
            EXPECT_EQ(entry.value("KAVREL_BYTES", ""), "6");
            EXPECT_EQ(entry.value("KAVREL_PEER", ""), "127.0.0.1");
        }
    }
    EXPECT_EQ(data, 2);
}

}  // namespace
}  // namespace kavrel::test
