#pragma once
// Helpers of the log tests: a temporary folder, a settable clock, a list view that records
// what the store does to it, and file reading.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "log/Clock.h"
#include "log/LogView.h"

namespace kavrel::test {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kavrel-log-XXXXXX");
        // mkdtemp fills in the X's in place. On failure path_ stays empty, and the destructor then
        // removes nothing.
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            // With an error_code, remove_all reports a failed removal there instead of throwing
            // filesystem_error out of the destructor.
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

class FakeClock : public Clock {
  public:
    void Set(int year, int month, int day, int hour, int minute, int second) {
        now_ = {};
        // tm counts years from 1900 and months from 0: March 2026 is stored as 126 and 2.
        now_.tm_year = year - 1900;
        now_.tm_mon = month - 1;
        now_.tm_mday = day;
        now_.tm_hour = hour;
        now_.tm_min = minute;
        now_.tm_sec = second;
    }
    bool LocalNow(std::tm& out) const override {
        ++readings;
        out = now_;
        return true;
    }
    mutable int readings = 0;

  private:
    std::tm now_{};
};

class FakeLogView : public LogView {
  public:
    void AddItem(std::string_view bytes) override {
        items.emplace_back(bytes);
        // Runs after the item is stored, so Count() called from the hook already includes it.
        if (onAdd) {
            onAdd();
        }
    }
    int Count() const override { return static_cast<int>(items.size()); }
    void DeleteItem(int index) override { items.erase(items.begin() + index); }
    void Select(int index) override { selected = index; }
    void Clear() override {
        items.clear();
        selected = -1;
    }

    std::vector<std::string> items;
    int selected = -1;
    std::function<void()> onAdd;
};

inline bool FileExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kavrel::test
