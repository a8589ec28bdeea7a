#pragma once
// The 自動応答 window's replay page: a capture opened, its TCP conversations listed
// (addresses, ports, bytes each way, turns), one chosen with the side Kavrel stands in for,
// its channel and timing, and played on the relay until stopped; in step mode each answer
// waits for 次を送信. The chosen conversation can also be saved as rules, to edit.
//
// Window's thread only; the relay must outlive it.

#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

#include "traffic/RecordedConversation.h"
#include "ui/SaveDialog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace kavrel {

class LoopHandOver;
class RelayControl;

class ReplayPage : public QWidget {
  public:
    // `rulesPath`: where 規則として保存 offers to write; `replayChanged` hears a start and a
    // stop; `saved` hears the path written.
    // `offLoop` reads the captures; it must outlive the page.
    ReplayPage(RelayControl& relay, LoopHandOver& offLoop, std::string rulesPath,
               std::function<void()> replayChanged, std::function<void(const std::string&)> saved,
               QWidget* parent = nullptr);
    ~ReplayPage() override;

    // Lists the conversations of the capture at `path` (the system's spelling), read off the
    // loop; the reason is shown when it cannot be read whole.
    void OpenCapture(const std::string& path);
    // Plays the chosen conversation once it has been read; false when none is chosen.
    bool Start();
    void Stop();
    bool Step();
    // Writes the chosen conversation as rules to `path` once it has been read; false when
    // none is chosen. The reason is shown when it cannot be written.
    bool SaveRules(const std::string& path);
    // What 規則として保存 asks: the rules file's name and folder suggested.
    SaveQuestion RulesQuestion() const;
    // A file is being read.
    bool Busy() const { return busy_; }

    QTableWidget* Conversations() const { return table_; }
    QComboBox* StandIn() const { return standIn_; }
    QComboBox* Channel() const { return channel_; }
    QComboBox* Timing() const { return timing_; }
    QCheckBox* StepMode() const { return step_; }
    QPushButton* NextButton() const { return next_; }
    QLabel* Status() const { return status_; }

  private:
    template <typename Result>
    void OffLoop(std::function<Result()> work, std::function<void(Result)> done);
    void List(const std::string& path, const CaptureConversations& list);
    bool WithChosen(std::function<void(RecordedConversation)> use);
    int ChosenNumber() const;
    void ShowState();
    void ShowError(const QString& text);

    RelayControl& relay_;
    LoopHandOver& offLoop_;
    std::uint64_t reading_ = 0;  // the offload reading a capture, 0: none
    std::string rulesPath_;
    std::function<void()> replayChanged_;
    std::function<void(const std::string&)> saved_;
    std::string capture_;
    int playing_ = 0;  // the conversation being played, 0: none
    std::size_t playingTurns_ = 0;
    bool busy_ = false;
    QLineEdit* path_ = nullptr;
    QPushButton* open_ = nullptr;
    QTableWidget* table_ = nullptr;
    QComboBox* standIn_ = nullptr;
    QComboBox* channel_ = nullptr;
    QComboBox* timing_ = nullptr;
    QCheckBox* step_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* status_ = nullptr;
    QTimer refresh_;
};

}  // namespace kavrel
