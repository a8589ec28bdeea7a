#pragma once
// 会話's conversation written out: the bytes of one direction raw, the rows as the page
// shows them (text), its log lines as the log's CSV export writes them, and a pcap of that
// one stream written by the capture's own writer (CaptureFile), which Wireshark follows as
// one TCP stream: a single connection between its peer and the relay's end (which the log
// does not name: 0.0.0.0, port 0), a pair between its client and its upstream, as though
// the relay were not there.
//
// Any thread; the model must not change while it is read.

#include <string>

#include "ui/ConversationModel.h"

namespace kavrel {

// The bytes of every row of `direction`, in order.
std::string ConversationRaw(const ConversationModel& model, ConversationModel::Direction direction);
// One row a line (a hex row each when hex is shown): time, since the previous, direction,
// length, bytes as shown; UTF-8, LF ended.
std::string ConversationText(const ConversationModel& model);
// The rows' log lines as CSV (ExportCsv).
std::string ConversationCsv(const ConversationModel& model);
// Writes the conversation to `path` as a pcap file; false with `error` (UTF-8) when it
// could not be written.
bool WriteConversationPcap(const ConversationModel& model, const std::string& path,
                           std::string& error);

}  // namespace kavrel
