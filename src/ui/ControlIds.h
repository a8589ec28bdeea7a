/*
 * Gives fixed numbers to the controls and lets code that works on either channel pick the right
 * one by channel number.
 */
#pragma once
// Ids of the main window's controls, as its template table names them.

namespace kavrel::ids {

constexpr int kIconifyAtStart = 1000;
constexpr int kConnect = 1004;
constexpr int kAutoSave = 1005;
constexpr int kLogSave = 1006;
constexpr int kLogClear = 1007;
constexpr int kDisconnect = 1008;
constexpr int kAutoConnect = 1009;
constexpr int kServer1 = 1012;
constexpr int kClient1 = 1013;
constexpr int kLogList = 1014;
constexpr int kServer2 = 1015;
constexpr int kClient2 = 1016;
constexpr int kPort1 = 1017;
constexpr int kAddress1 = 1018;
constexpr int kPort2 = 1019;
constexpr int kAddress2 = 1020;
constexpr int kHexDisplay = 1022;

// Any value but 1 counts as channel 2, here and in the three functions below: Port(0) gives 1019
// just as Port(2) does.
constexpr int Server(int channel) {
    return channel == 1 ? kServer1 : kServer2;
}
constexpr int Client(int channel) {
    return channel == 1 ? kClient1 : kClient2;
}
constexpr int Port(int channel) {
    return channel == 1 ? kPort1 : kPort2;
}
constexpr int Address(int channel) {
    return channel == 1 ? kAddress1 : kAddress2;
}

}  // namespace kavrel::ids
