#pragma once
// What start-up hands to the window: the instance and its two paths, fixed for the process.

#include <string>

namespace kavrel {

struct InstanceInfo {
    std::string suffix;        // code page 932, as given on the command line
    std::string settingsPath;  // "<cwd>/Kavrel<suffix>.ini"
    std::string logDirectory;  // "<cwd>/Log<suffix>"
    std::string appName;       // program file name without its extension
};

}  // namespace kavrel
