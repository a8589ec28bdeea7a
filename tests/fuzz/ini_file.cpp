// The settings file's writer and reader on any file: a key written is read back with its
// whole value, however long, or the writer refuses and the file stays byte for byte as it
// was. Another key of the file reads as before, unless it is the key just written.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "FuzzProperty.h"
#include "platform/IniFile.h"

namespace {

using kavrel::fuzz::Require;

// "\n" never comes back as a value, so it tells a missing key from a present one.
const std::string kMissing = "\n";

std::optional<std::string> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A private folder for the one file, removed when the run ends.
class PrivateFolder {
  public:
    PrivateFolder() {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/kavrel-fuzz-XXXXXX";
        Require(mkdtemp(path_.data()) != nullptr, "a private folder");
    }
    ~PrivateFolder() {
        unlink(File().c_str());
        rmdir(path_.c_str());
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    std::string File() const { return path_ + "/settings.ini"; }

  private:
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool fileExists = input.ConsumeBool();
    const std::string section = input.ConsumeRandomLengthString(32);
    const std::string key = input.ConsumeRandomLengthString(32);
    std::string value = input.ConsumeRandomLengthString(64);
    // Now and then a value longer than any fixed buffer, so a cut would show.
    if (input.ConsumeBool()) {
        const std::string piece = value;
        for (std::size_t copies = input.ConsumeIntegralInRange<std::size_t>(1, 4000); copies > 1;
             --copies) {
            value += piece;
        }
    }
    const std::string otherSection = input.ConsumeRandomLengthString(32);
    const std::string otherKey = input.ConsumeRandomLengthString(32);
    const std::string content = input.ConsumeRemainingBytesAsString();

    static const PrivateFolder folder;
    const std::string path = folder.File();
    unlink(path.c_str());
    if (fileExists) {
        std::ofstream(path, std::ios::binary) << content;
    }
    const std::optional<std::string> before = FileBytes(path);
    const std::string otherBefore =
        kavrel::GetPrivateProfileStringWhole(otherSection, otherKey, kMissing, path);
    kavrel::GetPrivateProfileInt(section, key, 0, path);

    if (!kavrel::WritePrivateProfileString(section, key, value, path)) {
        Require(FileBytes(path) == before, "a refused write leaves the file untouched");
        return 0;
    }
    Require(kavrel::GetPrivateProfileStringWhole(section, key, kMissing, path) == value,
            "a written key reads back with its value");
    const std::string otherAfter =
        kavrel::GetPrivateProfileStringWhole(otherSection, otherKey, kMissing, path);
    Require(otherAfter == otherBefore || otherAfter == value, "a write changes no other key");
    return 0;
}
