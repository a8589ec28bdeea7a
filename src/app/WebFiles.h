#pragma once
// The web view's page and its script and style (res/web), compiled into the program by
// cmake/EmbedFiles.cmake: served from memory, nothing loaded from elsewhere.

#include <string_view>

namespace kavrel {

struct WebFile {
    std::string_view path;  // "/" for the page, "/web/<name>" for the others
    std::string_view type;  // the Content-Type
    std::string_view bytes;
};

// The file served at `path`, or null.
const WebFile* FindWebFile(std::string_view path);

}  // namespace kavrel
