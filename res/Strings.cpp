/*
 * Maps a string id to a UTF-8 literal, so the returned pointer stays valid and must not be freed.
 */
#include "res/Strings.h"

namespace kavrel::res {

const char* LoadString(int id) {
    switch (id) {
        case kAboutMenuString:
            return "Kavrel のﾊﾞｰｼﾞｮﾝ情報(&A)...";
        case kPairModeMenuString:
            return "1対1中継";
        case kCaptureMenuString:
            return "キャプチャ保存(pcap)";
        default:
            return "";
    }
}

}  // namespace kavrel::res
