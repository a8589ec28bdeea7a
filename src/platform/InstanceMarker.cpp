#include "platform/InstanceMarker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kavrel {
namespace {

// The name comes from the command line: escape every byte that could leave the folder or
// make the file name odd, so that any name maps to one plain file name.
std::string FileName(const std::string& name) {
    std::string out = "kavrel-marker-";
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    // Long suffixes still give a valid file name.
    if (out.size() > 240) {
        std::size_t hash = std::hash<std::string>{}(name);
        out = out.substr(0, 200) + "~" + std::to_string(hash);
    }
    return out;
}

FileDescriptor OpenMarkerFile(const std::string& name) {
    std::string folder = InstanceMarker::Folder();
    if (folder.empty()) {
        return FileDescriptor(-1);
    }
    std::string path = folder + "/" + FileName(name);
    return FileDescriptor(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace

std::string InstanceMarker::Folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat st;
        if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) {
            return runtime;
        }
    }
    std::string folder = "/tmp/kavrel-" + std::to_string(getuid());
    if (mkdir(folder.c_str(), 0700) < 0 && errno != EEXIST) {
        return {};
    }
    // Refuse a folder that someone else made for us.
    struct stat st;
    if (lstat(folder.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 0077) != 0) {
        return {};
    }
    return folder;
}

bool InstanceMarker::Exists(const std::string& name) {
    FileDescriptor file = OpenMarkerFile(name);
    if (!file.IsOpen()) {
        return false;
    }
    // Closing the file drops our probe lock, if we got it.
    return flock(file.Get(), LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
}

std::optional<InstanceMarker> InstanceMarker::Create(const std::string& name) {
    FileDescriptor file = OpenMarkerFile(name);
    if (!file.IsOpen() || flock(file.Get(), LOCK_SH | LOCK_NB) < 0) {
        return std::nullopt;
    }
    return InstanceMarker(std::move(file));
}

}  // namespace kavrel
