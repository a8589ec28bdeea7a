#pragma once
// The string table of the program. Immutable; any thread.

namespace kavrel::res {

constexpr int kAboutMenuString = 101;
constexpr int kPairModeMenuString = 102;
constexpr int kCaptureMenuString = 103;

// The text of string `id` in UTF-8 for display; empty for an unknown id.
const char* LoadString(int id);

}  // namespace kavrel::res
