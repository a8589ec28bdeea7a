#pragma once
// The system's message text for an error number, in code page 932, used verbatim in log
// lines and error boxes. Callers capture errno right after the failed call and pass it here.

#include <string>

namespace kavrel {

// The text that strerror gives for `error` in the user's locale, converted to code page 932;
// empty when the system has no text for it.
std::string SystemErrorText(int error);

}  // namespace kavrel
