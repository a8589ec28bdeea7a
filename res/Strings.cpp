#include "res/Strings.h"

namespace kavrel::res {

const char* LoadString(int id) {
    switch (id) {
        case kAboutMenuString:
            return "Kavrel のﾊﾞｰｼﾞｮﾝ情報(&A)...";
        default:
            return "";
    }
}

}  // namespace kavrel::res
