#pragma once
// What start-up hands to the window or the service: the instance and its two paths, fixed
// for the process.

#include <string>

namespace kavrel {

struct InstanceInfo {
    std::string suffix;        // code page 932, as given on the command line
    std::string settingsPath;  // "<cwd>/Kavrel<suffix>.ini", file-system bytes (UTF-8)
    std::string logDirectory;  // "<cwd>/Log<suffix>", file-system bytes (UTF-8)
    std::string appName;       // program file name without its extension, UTF-8
};

}  // namespace kavrel
