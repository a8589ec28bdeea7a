#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Cp932.h"
#include "platform/FileDescriptor.h"
#include "platform/FileWriting.h"
#include "platform/LeadingInteger.h"

namespace kavrel {
namespace {

// One line of the file as it was read, with its own line end (if any), so that every line
// we do not change can be written back byte for byte.
struct IniLine {
    // Unread: text that is no section, key, comment or blank (no '=', or nothing before it).
    enum class Kind { Other, Section, Key, Unread };
    std::string text;  // raw bytes, including the trailing LF when there was one
    Kind kind = Kind::Other;
    std::string name;            // section name or key, trimmed, as spelled in the file
    std::size_t valueBegin = 0;  // the value's place in `text` (Key lines only)
    std::size_t valueEnd = 0;
};

struct IniDocument {
    std::vector<IniLine> lines;
    std::string lineEnd = "\r\n";  // the style of the file's first line end; new files: CR LF
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::size_t SkipBlanks(std::string_view s, std::size_t i, std::size_t end) {
    while (i < end && IsBlank(s[i])) {
        ++i;
    }
    return i;
}

std::size_t TrimEnd(std::string_view s, std::size_t begin, std::size_t end) {
    while (end > begin && IsBlank(s[end - 1])) {
        --end;
    }
    return end;
}

// Finds `wanted` (an ASCII byte) from `i` on, stepping over double-byte characters so that
// a trail byte such as 0x5D is never taken for it.
std::size_t FindAscii(std::string_view s, char wanted, std::size_t i, std::size_t end) {
    while (i < end) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (IsLeadByte(c) && i + 1 < end) {
            i += 2;
            continue;
        }
        if (s[i] == wanted) {
            return i;
        }
        ++i;
    }
    return std::string_view::npos;
}

// ASCII case folding that leaves trail bytes alone: 0x83 0x41 must not match 0x83 0x61.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    bool trail = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (trail) {
            trail = false;
            if (ca != cb) {
                return false;
            }
            continue;
        }
        trail = IsLeadByte(ca);
        if (ca >= 'A' && ca <= 'Z') {
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        }
        if (cb >= 'A' && cb <= 'Z') {
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        }
        if (ca != cb) {
            return false;
        }
    }
    return true;
}

// A UTF-8 byte-order mark that an editor put in front of the first line: it belongs to no
// name, and would otherwise make "[TCPIP1]" a key line and lose its section.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// `from`: where the line's own text begins (after a byte-order mark).
void Classify(IniLine& line, std::size_t from = 0) {
    std::string_view s = line.text;
    std::size_t end = s.size();
    if (end > 0 && s[end - 1] == '\n') {
        --end;
    }
    std::size_t begin = SkipBlanks(s, std::min(from, end), end);
    end = TrimEnd(s, begin, end);
    if (begin == end || s[begin] == ';' || s[begin] == '#') {
        return;
    }
    if (s[begin] == '[') {
        std::size_t close = FindAscii(s, ']', begin + 1, end);
        std::size_t nameEnd = close == std::string_view::npos ? end : close;
        std::size_t nameBegin = SkipBlanks(s, begin + 1, nameEnd);
        nameEnd = TrimEnd(s, nameBegin, nameEnd);
        line.kind = IniLine::Kind::Section;
        line.name.assign(s.substr(nameBegin, nameEnd - nameBegin));
        return;
    }
    std::size_t equals = FindAscii(s, '=', begin, end);
    std::size_t keyEnd = equals == std::string_view::npos ? begin : TrimEnd(s, begin, equals);
    if (keyEnd == begin) {
        line.kind = IniLine::Kind::Unread;
        line.name.assign(s.substr(begin, end - begin));
        return;
    }
    line.kind = IniLine::Kind::Key;
    line.name.assign(s.substr(begin, keyEnd - begin));
    line.valueBegin = SkipBlanks(s, equals + 1, end);
    line.valueEnd = end;
}

IniDocument Parse(const std::string& content) {
    IniDocument doc;
    std::size_t firstLf = content.find('\n');
    if (firstLf != std::string::npos && (firstLf == 0 || content[firstLf - 1] != '\r')) {
        doc.lineEnd = "\n";
    }
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t lf = content.find('\n', pos);
        std::size_t next = lf == std::string::npos ? content.size() : lf + 1;
        IniLine line;
        line.text.assign(content, pos, next - pos);
        const bool marked = pos == 0 && line.text.starts_with(kByteOrderMark);
        Classify(line, marked ? kByteOrderMark.size() : 0);
        doc.lines.push_back(std::move(line));
        pos = next;
    }
    return doc;
}

// Reads the whole file. nullopt with `error` set when it cannot be read; a missing file
// gives nullopt with ENOENT.
std::optional<std::string> ReadWholeFile(const std::string& path, int& error) {
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) {
        error = errno;
        return std::nullopt;
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(file.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

// The line of `key` in `section`: the first occurrence in file order wins, and repeated
// sections count as one.
const IniLine* FindKey(const IniDocument& doc, const std::string& section, const std::string& key) {
    bool inSection = false;
    for (const IniLine& line : doc.lines) {
        if (line.kind == IniLine::Kind::Section) {
            inSection = SameName(line.name, section);
        } else if (inSection && line.kind == IniLine::Kind::Key && SameName(line.name, key)) {
            return &line;
        }
    }
    return nullptr;
}

// The stored value, or nullopt when the file, the section or the key is missing.
std::optional<std::string> LookUp(const std::string& section, const std::string& key,
                                  const std::string& path) {
    int error = 0;
    std::optional<std::string> content = ReadWholeFile(path, error);
    if (!content) {
        return std::nullopt;
    }
    IniDocument doc = Parse(*content);
    const IniLine* line = FindKey(doc, section, key);
    if (line == nullptr) {
        return std::nullopt;
    }
    return line->text.substr(line->valueBegin, line->valueEnd - line->valueBegin);
}

// Makes sure line `index` ends with a line end before something is put after it.
void EndLine(IniDocument& doc, std::size_t index) {
    std::string& text = doc.lines[index].text;
    if (text.empty() || text.back() != '\n') {
        text += doc.lineEnd;
    }
}

void SetValue(IniDocument& doc, const std::string& section, const std::string& key,
              const std::string& value) {
    const IniLine* existing = FindKey(doc, section, key);
    if (existing != nullptr) {
        IniLine& line = doc.lines[static_cast<std::size_t>(existing - doc.lines.data())];
        line.text.replace(line.valueBegin, line.valueEnd - line.valueBegin, value);
        return;
    }
    IniLine added;
    added.kind = IniLine::Kind::Key;
    added.text = key + "=" + value + doc.lineEnd;
    // A new key goes after the last key line of the section's first occurrence, so that
    // comments and blank lines in front of the next section stay in front of it.
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        const IniLine& header = doc.lines[i];
        if (header.kind != IniLine::Kind::Section || !SameName(header.name, section)) {
            continue;
        }
        std::size_t insertAfter = i;
        for (std::size_t j = i + 1;
             j < doc.lines.size() && doc.lines[j].kind != IniLine::Kind::Section; ++j) {
            if (doc.lines[j].kind == IniLine::Kind::Key) {
                insertAfter = j;
            }
        }
        EndLine(doc, insertAfter);
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(insertAfter + 1),
                         std::move(added));
        return;
    }
    if (!doc.lines.empty()) {
        EndLine(doc, doc.lines.size() - 1);
    }
    IniLine header;
    header.kind = IniLine::Kind::Section;
    header.text = "[" + section + "]" + doc.lineEnd;
    doc.lines.push_back(std::move(header));
    doc.lines.push_back(std::move(added));
}

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// True when the name's last byte is a lead byte without its trail: written in front of
// "]" or "=", the reader would take that byte as the trail and miss the end of the name.
bool EndsInLoneLeadByte(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        i += IsLeadByte(static_cast<unsigned char>(s[i])) ? 2 : 1;
    }
    return i > s.size();
}

// A name the reader trims or cuts differently than it was written could never be found
// again, and every later write would add another copy; such names are refused.
bool CanReadBackName(std::string_view name) {
    return !name.empty() && !HasLineBreak(name) && !IsBlank(name.front()) &&
           !IsBlank(name.back()) && !EndsInLoneLeadByte(name);
}

// Names and values that would change the file's structure are refused rather than written:
// a line break in a value would start a line of its own, perhaps a section. Blanks at
// either end of a value are trimmed by the reader, so such a value would come back changed
// (and pile up blanks with every write); it is refused like a name the reader trims.
bool CanWrite(const std::string& section, const std::string& key, const std::string& value) {
    if (!CanReadBackName(section) ||
        FindAscii(section, ']', 0, section.size()) != std::string_view::npos) {
        return false;
    }
    if (!CanReadBackName(key) || key.find('=') != std::string::npos || key.front() == '[' ||
        key.front() == ';' || key.front() == '#') {
        return false;
    }
    if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) {
        return false;
    }
    return !HasLineBreak(value);
}

// The permissions a plain open(O_CREAT, 0666) would give, without touching the umask
// (changing it would race with other threads creating files).
mode_t NewFileMode() {
    mode_t mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned int value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        std::fclose(status);
    }
    return 0666 & ~mask;
}

// Writes go to the file a symbolic link names, so the link stays a link.
std::string ResolvedPath(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return path;
    }
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

}  // namespace

bool SameProfileName(std::string_view a, std::string_view b) {
    return SameName(a, b);
}

std::optional<std::vector<IniEntry>> ReadPrivateProfileEntries(const std::string& path, int& error,
                                                               std::vector<IniEntry>* unread) {
    std::optional<std::string> content = ReadWholeFile(path, error);
    if (!content) {
        return std::nullopt;
    }
    const IniDocument doc = Parse(*content);
    std::vector<IniEntry> entries;
    std::string section;
    int number = 0;
    for (const IniLine& line : doc.lines) {
        ++number;
        if (line.kind == IniLine::Kind::Section) {
            section = line.name;
            entries.push_back({number, section, {}, {}});
        } else if (line.kind == IniLine::Kind::Key) {
            entries.push_back({number, section, line.name,
                               line.text.substr(line.valueBegin, line.valueEnd - line.valueBegin)});
        } else if (line.kind == IniLine::Kind::Unread && unread != nullptr) {
            unread->push_back({number, section, {}, line.name});
        }
    }
    return entries;
}

int CountPrivateProfileKey(const std::string& section, const std::string& key,
                           const std::string& path) {
    int error = 0;
    const std::optional<std::vector<IniEntry>> entries = ReadPrivateProfileEntries(path, error);
    if (!entries) {
        return 0;
    }
    int count = 0;
    for (const IniEntry& entry : *entries) {
        if (!entry.key.empty() && SameName(entry.section, section) && SameName(entry.key, key)) {
            ++count;
        }
    }
    return count;
}

int GetPrivateProfileInt(const std::string& section, const std::string& key, int defaultValue,
                         const std::string& path) {
    std::optional<std::string> value = LookUp(section, key, path);
    if (!value) {
        return defaultValue;
    }
    return LeadingInteger(*value);
}

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, std::size_t bufferSize,
                                    const std::string& path) {
    std::string result = GetPrivateProfileStringWhole(section, key, defaultValue, path);
    std::size_t room = bufferSize == 0 ? 0 : bufferSize - 1;
    if (result.size() > room) {
        result.resize(room);
    }
    return result;
}

std::string GetPrivateProfileStringWhole(const std::string& section, const std::string& key,
                                         const std::string& defaultValue, const std::string& path) {
    std::optional<std::string> value = LookUp(section, key, path);
    return value ? std::move(*value) : defaultValue;
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path) {
    if (!CanWrite(section, key, value)) {
        return false;
    }
    std::string target = ResolvedPath(path);
    int error = 0;
    std::optional<std::string> content = ReadWholeFile(target, error);
    mode_t mode = 0;
    if (content) {
        struct stat st;
        if (stat(target.c_str(), &st) != 0) {
            return false;
        }
        mode = st.st_mode & 07777;
    } else if (error == ENOENT) {
        content.emplace();
        mode = NewFileMode();
    } else {
        // A file we cannot read must not be replaced by one that lacks its contents.
        return false;
    }
    IniDocument doc = Parse(*content);
    SetValue(doc, section, key, value);
    std::string out;
    out.reserve(content->size() + key.size() + value.size() + section.size() + 8);
    for (const IniLine& line : doc.lines) {
        out += line.text;
    }
    return ReplaceByRename(target, out, mode) == 0;
}

}  // namespace kavrel
