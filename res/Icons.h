#pragma once
// The program's icons, bundled as Qt resources (icons.qrc): each id has a 32 x 32 and a
// 16 x 16 picture. Call InitIconResources() once before the first use, since a static
// library's resources are otherwise dropped by the linker.

#include <string>

namespace kavrel::res {

constexpr int kWindowIcon = 128;
constexpr int kTrayIconEven = 133;
constexpr int kTrayIconOdd = 134;

void InitIconResources();

// Resource path of icon `id` at `size` (32 or 16) pixels, e.g. ":/kavrel/icon128_32.xpm".
std::string IconPath(int id, int size);

}  // namespace kavrel::res
