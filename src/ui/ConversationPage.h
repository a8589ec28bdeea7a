#pragma once
// The companion's 会話 page: a connection chosen from the open ones (a pair as one entry)
// and the past ones the history shows, or from a day file (today's or one the user opens),
// and its conversation (ConversationModel), followed live twice a second while the page is
// shown. A conversation stays readable after its connection ends, for as long as the
// history holds its lines. A day file is read off the loop (LoopHandOver), once for its
// connections and once for the chosen one's lines, and never held whole.
//
// Thread: the window's only.

#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/LogHistory.h"
#include "relay/RelayControl.h"
#include "ui/ConversationModel.h"
#include "ui/PastConversations.h"
#include "ui/SaveDialog.h"
#include "ui/TypedInput.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace kavrel {

class LoopHandOver;

class ConversationPage : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kRefreshPeriod{500};
    // Where the connections are chosen from (the source drop-down's entries).
    enum Source { kHistory, kToday, kFile };

    // `logDirectory`: where today's day file is; `pairMode`: whether the relay runs in pair
    // mode now (a past pair's halves are then linked by their order).
    ConversationPage(RelayControl& relay, const LogHistory& history, LoopHandOver& offLoop,
                     std::string logDirectory, std::function<bool()> pairMode,
                     QWidget* parent = nullptr);
    ~ConversationPage() override;

    // Sends the send line into the live connection shown (a pair: the end chosen); false
    // when nothing went (the message says why).
    bool Send();

    // Connection `id` (either end of a pair) is the one shown; false when it is not open.
    bool ShowConnection(std::uint64_t id);
    // Reads the open connections and the history's new lines now; the timer calls it.
    void Refresh();
    // Reads the connections of the day file at `path` (off the loop); PastRead follows.
    void OpenDayFile(const QString& path);
    // Shows entry `index` of the connection drop-down.
    void Choose(int index);

    // What 書き出し writes: one direction's bytes raw, the rows as shown, CSV, a pcap.
    enum Export { kRawFromFirst, kRawToFirst, kText, kCsv, kPcap };
    // Writes the conversation shown to `path`; false when it could not (the note says why).
    bool ExportTo(Export kind, const QString& path);
    // The save dialog's question for `kind`: caption, filter, a suggested name.
    SaveQuestion ExportQuestion(Export kind) const;

    // Inspection.
    QComboBox* SourceChoice() const { return source_; }
    QComboBox* Choice() const { return choice_; }
    QCheckBox* HexChoice() const { return hex_; }
    QTableView* Table() const { return table_; }
    QLabel* Note() const { return note_; }
    QPushButton* ExportButton() const { return export_; }
    QLineEdit* SendLine() const;
    QComboBox* SendEnd() const { return sendEnd_; }
    QPushButton* SendButton() const { return sendButton_; }
    QLabel* SendMessage() const { return sendMessage_; }
    const ConversationModel& Model() const { return model_; }
    bool Refreshing() const { return timer_.isActive(); }
    bool Reading() const { return reading_ != 0; }

  signals:
    // A day file's connections, or a past conversation of one, have been read (or refused).
    void PastRead();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    struct FileConnections;
    void ReadConnections();
    void ReadHistoryConnections();
    void SourceChosen(int index);
    void ShowPast(const PastConnection& connection);
    void StopReading();
    // The send row enabled while the connection shown is open, or the reason it is not.
    void ShowSendable();

    RelayControl& relay_;
    const LogHistory& history_;
    LoopHandOver& offLoop_;
    const std::string logDirectory_;
    std::function<bool()> pairMode_;
    ConversationModel model_;
    QComboBox* source_;
    QComboBox* choice_;
    QCheckBox* hex_;
    QPushButton* export_;
    QLabel* note_;
    QTableView* table_;
    std::unique_ptr<TypedInput> typed_;
    QComboBox* sendEnd_;
    QPushButton* sendButton_;
    QLabel* sendMessage_;
    QTimer timer_;
    // The live connection shown (a pair: its client) and a pair's upstream; 0: none.
    std::uint64_t liveId_ = 0;
    std::uint64_t livePartner_ = 0;
    // The history's past connections, found as its lines come.
    std::unique_ptr<PastConnectionFinder> historyFinder_;
    std::uint64_t historySeen_ = 0;
    bool live_ = false;  // an open connection's conversation, followed as lines come
    // The day file shown (kToday, kFile) and its connections.
    std::string dayFile_;
    std::vector<PastConnection> dayConnections_;
    std::uint64_t reading_ = 0;  // the offload reading the day file
    std::shared_ptr<std::atomic<bool>> stopReading_;
};

}  // namespace kavrel
