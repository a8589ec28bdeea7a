#pragma once
// Posted messages of the main window. A message about a connection carries the connection's
// Id() as its first parameter: ids are never reused, so a message about a destroyed
// connection can never be taken for a live one.

namespace kavrel::msg {

constexpr unsigned kAcceptCh1 = 8101;   // WM_ACCEPT_CH1
constexpr unsigned kAcceptCh2 = 8201;   // WM_ACCEPT_CH2
constexpr unsigned kReceiveCh1 = 9101;  // WM_RECEIVE_CH1
constexpr unsigned kCloseCh1 = 9102;    // WM_CLOSE_CH1
constexpr unsigned kReceiveCh2 = 9201;  // WM_RECEIVE_CH2
constexpr unsigned kCloseCh2 = 9202;    // WM_CLOSE_CH2
constexpr unsigned kTrayNotify = 9999;  // WM_TRAY_NOTIFY

}  // namespace kavrel::msg
