#include "res/Icons.h"

#include <QtCore/QtGlobal>

// Outside any namespace, as the resource initialiser is declared globally.
static void InitKavrelIcons() {
    Q_INIT_RESOURCE(icons);
}

namespace kavrel::res {

void InitIconResources() {
    static const bool registered = (InitKavrelIcons(), true);
    (void)registered;
}

std::string IconPath(int id, int size) {
    return ":/kavrel/icon" + std::to_string(id) + "_" + std::to_string(size) + ".xpm";
}

}  // namespace kavrel::res
