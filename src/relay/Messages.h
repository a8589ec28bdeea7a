#pragma once
// Messages that a channel's sockets post to the window. A message about a socket carries
// its Id() as the first parameter: ids are never reused, so a message about a destroyed
// socket can never be taken for a live one.

namespace kavrel::msg {

constexpr unsigned kAcceptCh1 = 8101;
constexpr unsigned kAcceptCh2 = 8201;
constexpr unsigned kReceiveCh1 = 9101;
constexpr unsigned kCloseCh1 = 9102;
constexpr unsigned kReceiveCh2 = 9201;
constexpr unsigned kCloseCh2 = 9202;
// The peer of a connection finished sending; only connections that report it (pair mode).
constexpr unsigned kEndOfStreamCh1 = 9103;
constexpr unsigned kEndOfStreamCh2 = 9203;
// A client channel's next connection attempt is due; the first parameter is its token.
constexpr unsigned kRetryCh1 = 9104;
constexpr unsigned kRetryCh2 = 9204;

}  // namespace kavrel::msg
