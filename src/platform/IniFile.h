#pragma once
// Private-profile (INI) functions with the semantics the settings rely on: sections and keys
// matched without regard to case, defaults for a missing file, section or key, values read
// into a bounded buffer, and writes that create what is missing and leave every other line
// of the file as it was. Texts are code page 932 bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

// The signed decimal integer at the start of the value; `defaultValue` when the file,
// section or key is missing, 0 when the value does not begin with a number.
int GetPrivateProfileInt(const std::string& section, const std::string& key, int defaultValue,
                         const std::string& path);

// The value as stored, cut to `bufferSize` - 1 bytes; `defaultValue` when the file, section
// or key is missing; an empty value that is present gives the empty text. The cut is
// silent, so nothing the program acts on is read this way: see GetPrivateProfileStringWhole.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, std::size_t bufferSize,
                                    const std::string& path);

// The same without a bound: the value whole, however long. A list of allowed peers cut
// short could let in a peer that its end excludes.
std::string GetPrivateProfileStringWhole(const std::string& section, const std::string& key,
                                         const std::string& defaultValue, const std::string& path);

// Names compared as the reader matches them: ASCII letters without regard to case, a
// double-byte character's trail byte as it is.
bool SameProfileName(std::string_view a, std::string_view b);

// A section line (key empty) or a key line of the file, with its line number from 1, its
// section as spelled in the file (empty before the first section) and its value as stored.
struct IniEntry {
    int line = 0;
    std::string section;
    std::string key;
    std::string value;
};
// Every section and key line in file order; nullopt with `error` set when the file cannot
// be read (ENOENT: there is none). `unread`, when given, gets the lines the reader passes
// over although they are neither blank nor a comment (no '=', or nothing before it): their
// section, and their text trimmed as `value`.
std::optional<std::vector<IniEntry>> ReadPrivateProfileEntries(
    const std::string& path, int& error, std::vector<IniEntry>* unread = nullptr);

// How many lines give `key` in `section`; repeated sections count as one.
int CountPrivateProfileKey(const std::string& section, const std::string& key,
                           const std::string& path);

// Writes key=value into section, creating file, section and key as needed. The file is
// replaced atomically (new file, then rename). Returns false, leaving the file untouched,
// when it could not be written or when the reader would not give back exactly what was
// written (a line break anywhere, a blank or tab at either end of the value, names the
// reader would trim or cut).
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path);

}  // namespace kavrel
