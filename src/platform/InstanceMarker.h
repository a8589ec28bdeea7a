#pragma once
// A per-user named marker that lives while some process holds it: the stand-in for a named
// mutex that only marks a running instance. It is a shared advisory lock on a file named
// after the marker in the user's runtime folder; the lock goes away with its last holder.

#include <optional>
#include <string>

#include "platform/FileDescriptor.h"

namespace kavrel {

class InstanceMarker {
  public:
    InstanceMarker(InstanceMarker&& other) noexcept = default;
    InstanceMarker& operator=(InstanceMarker&&) = delete;

    // True when some running process holds the marker `name`.
    static bool Exists(const std::string& name);
    // Takes the marker and keeps it until this object goes (normally: the process ends).
    // Several processes may hold the same marker, as with a mutex created twice.
    static std::optional<InstanceMarker> Create(const std::string& name);
    // The folder of the marker files: $XDG_RUNTIME_DIR, else a private folder under /tmp.
    static std::string Folder();

  private:
    explicit InstanceMarker(FileDescriptor file) : file_(std::move(file)) {}
    FileDescriptor file_;
};

}  // namespace kavrel
