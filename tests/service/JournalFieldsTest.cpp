// OUTPUT=JSON's journal entries go from a thread of their own: with a journal that takes
// nothing the log (and so the relay's loop) goes on, the entries beyond the queue's bound are
// dropped and counted, and the count is told; a journal that refuses gives the lines back to
// standard output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/JournalFields.h"
#include "log/LogTestSupport.h"
#include "log/ServiceLog.h"

namespace kavrel::test {
namespace {

// A journal that takes nothing until released; shared, as a send that never returns
// outlives the test.
struct StalledJournal {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    int refusal = 0;  // minus errno, once open
    std::vector<JournalQueue::Entry> sent;
    std::vector<std::string> told;

    void Release() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        released.notify_all();
    }
    JournalQueue::SendFunction Send(const std::shared_ptr<StalledJournal>& self) {
        return [self](const JournalQueue::Entry& entry) {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->released.wait(lock, [&] { return self->open; });
            if (self->refusal != 0) return self->refusal;
            self->sent.push_back(entry);
            return 0;
        };
    }
    JournalQueue::TellFunction Tell(const std::shared_ptr<StalledJournal>& self) {
        return [self](const std::string& line) {
            const std::lock_guard<std::mutex> lock(self->mutex);
            self->told.push_back(line);
        };
    }
};

std::string Field(const JournalQueue::Entry& entry, const std::string& key) {
    for (const std::string& field : entry) {
        if (field.rfind(key + "=", 0) == 0) return field.substr(key.size() + 1);
    }
    return "";
}

// The count a "kavreld: N journal entries dropped" line tells.
std::uint64_t CountTold(const std::string& line) {
    const std::size_t at = line.find(": ");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + 2));
}

class JournalFieldsTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(output_, O_NONBLOCK | O_CLOEXEC), 0);
        clock_.Set(2026, 3, 4, 5, 6, 7);
    }
    void TearDown() override {
        for (int fd : output_) close(fd);
    }
    // Adds `count` lines "line <n>" on another thread, and whether they were all added
    // within a bound that only a log waiting on the journal misses.
    static bool AddsWithoutWaiting(ServiceLog& log, int count) {
        auto adding = std::async(std::launch::async, [&log, count] {
            for (int n = 0; n < count; ++n) log.AddLogLine("line " + std::to_string(n));
        });
        return adding.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    std::string Output() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(output_[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    int output_[2] = {-1, -1};
    TempDir dir_;
    FakeClock clock_;
    std::int32_t autoSave_ = 0;
};

TEST_F(JournalFieldsTest, AStalledJournalDoesNotStopTheLogAndTheDroppedAreCountedAndTold) {
    auto journal = std::make_shared<StalledJournal>();
    constexpr int kLines = 20000;
    constexpr std::size_t kBound = 100;
    ServiceLog log(output_[1], dir_.Path(), autoSave_, clock_);
    log.SetJsonOutput("one");
    {
        JournalFields fields(log, "one", "kavreld", journal->Send(journal), journal->Tell(journal),
                             JournalQueue::Bounds{kBound, 1u << 20, std::chrono::seconds(10)});
        log.AddListener(&fields);
        const bool added = AddsWithoutWaiting(log, kLines);
        // Said on standard error while the journal still takes nothing.
        bool toldWhileStalled = false;
        for (int n = 0; n < 100 && !toldWhileStalled; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::lock_guard<std::mutex> lock(journal->mutex);
            toldWhileStalled = !journal->told.empty();
        }
        journal->Release();
        EXPECT_TRUE(toldWhileStalled) << "the dropped were not told while the journal stalled";
        ASSERT_TRUE(added) << "the log waited on the journal";
        fields.Stop();
    }
    const std::lock_guard<std::mutex> lock(journal->mutex);
    // In order, the first ones: at most the bound and the one being sent, then the count.
    std::vector<JournalQueue::Entry> lines;
    std::uint64_t toldInEntries = 0;
    for (const JournalQueue::Entry& entry : journal->sent) {
        if (Field(entry, "KAVREL_EVENT") == "dropped") {
            toldInEntries += CountTold(Field(entry, "MESSAGE"));
        } else {
            lines.push_back(entry);
        }
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), kBound + 1);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        EXPECT_EQ(Field(lines[n], "MESSAGE"), "line " + std::to_string(n));
    }
    std::uint64_t told = 0;
    for (const std::string& line : journal->told) {
        EXPECT_NE(line.find("journal entries dropped"), std::string::npos) << line;
        told += CountTold(line);
    }
    EXPECT_EQ(told, kLines - lines.size()) << "every dropped entry told on standard error";
    EXPECT_EQ(toldInEntries, told) << "and as an entry once the journal took them again";
    EXPECT_EQ(Output(), "") << "the journal keeps the lines";
}

// A send that never returns: Stop ends within its bound and tells what is left as lost.
TEST_F(JournalFieldsTest, StopEndsWithinItsBoundWhenTheJournalNeverTakesTheEntries) {
    auto journal = std::make_shared<StalledJournal>();
    ServiceLog log(output_[1], dir_.Path(), autoSave_, clock_);
    log.SetJsonOutput("one");
    JournalFields fields(log, "one", "kavreld", journal->Send(journal), journal->Tell(journal),
                         JournalQueue::Bounds{100, 1u << 20, std::chrono::milliseconds(200)});
    log.AddListener(&fields);
    ASSERT_TRUE(AddsWithoutWaiting(log, 10));
    auto stopping = std::async(std::launch::async, [&fields] { fields.Stop(); });
    const bool stopped = stopping.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    {
        const std::lock_guard<std::mutex> lock(journal->mutex);
        EXPECT_TRUE(stopped) << "Stop waited on the journal";
        ASSERT_EQ(journal->told.size(), 1u);
        // The one being sent may still go out when the journal wakes; the queued are lost.
        EXPECT_GE(CountTold(journal->told[0]), 9u) << journal->told[0];
    }
    journal->Release();
}

// A journal that refuses: the lines go back to standard output, the log goes on.
TEST_F(JournalFieldsTest, ARefusingJournalGivesTheLinesBackToStandardOutput) {
    auto journal = std::make_shared<StalledJournal>();
    journal->refusal = -EPIPE;
    journal->Release();
    ServiceLog log(output_[1], dir_.Path(), autoSave_, clock_);
    log.SetJsonOutput("one");
    JournalFields fields(log, "one", "kavreld", journal->Send(journal), journal->Tell(journal),
                         JournalQueue::Bounds{});
    log.AddListener(&fields);
    std::string out;
    for (int n = 0; n < 500 && out.empty(); ++n) {
        log.AddLogLine("line " + std::to_string(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out = Output();
    }
    EXPECT_NE(out.find("\"line "), std::string::npos) << out;
}

}  // namespace
}  // namespace kavrel::test
