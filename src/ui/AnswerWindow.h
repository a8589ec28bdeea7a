#pragma once
// The 自動応答 window: the rules of Kavrel<suffix>.rules beside the settings file as a
// table, 動作, 条件 and 区切り chosen from drop-downs. A row's edits wait in the table until
// the row is saved (保存, or another row chosen): the rule is then read as kavreld would read
// the file with it, refused with the reason while it cannot be, and otherwise written, the
// whole file read again and applied to the relay at once, so that a half-typed rule never
// reaches the file or the traffic log. A rule starts from a template. A file that cannot
// be read is shown with its reason and keeps every rule off, as kavreld does, and what the
// file holds that is not read is listed with its line numbers. A test field
// shows which rule a typed message would hit and the answer it would give. Its second page
// plays back a recorded conversation (ReplayPage).
//
// Window's thread only; the relay and the log must outlive it.

#include <QWidget>
#include <functional>
#include <set>
#include <string>

#include "log/LogSink.h"
#include "traffic/AnswerRules.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QTableWidget;
class QTableWidgetItem;
class QTabWidget;

namespace kavrel {

class LoopHandOver;
class RelayControl;
class ReplayPage;

class AnswerWindow : public QWidget {
  public:
    // `changed` hears that the rules applied or the replay changed.
    // `offLoop` reads the replay's captures; it must outlive the window.
    AnswerWindow(RelayControl& relay, LoopHandOver& offLoop, LogSink& log, std::string rulesPath,
                 std::function<void()> changed, QWidget* parent = nullptr);

    // The table and the status from the file again, and the rules applied.
    void Reload();
    // A new rule, off, after the last, from answer_texts::kTemplates[templateIndex].
    void AddRule(int templateIndex = 0);
    // The row's edits checked and written; false, with the reason in Status(), when the rule
    // cannot be read as it stands (nothing is written then and the edits stay).
    bool SaveRow(int row);
    // Rows edited and not saved.
    bool Unsaved() const { return !unsaved_.empty(); }
    QComboBox* Templates() const { return templates_; }
    // The rule of the selected row, out of the file.
    void RemoveSelectedRule();

    QTableWidget* Table() const { return table_; }
    QLabel* Status() const { return status_; }
    // What the file holds that is not read, one line each with its line number.
    QLabel* Warnings() const { return warnings_; }
    QComboBox* TestChannel() const { return testChannel_; }
    QLineEdit* TestInput() const { return testInput_; }
    QLabel* TestResult() const { return testResult_; }
    ReplayPage* Replay() const { return replay_; }

  private:
    QWidget* MakeRulesPage();
    void ShowWarnings(const std::vector<RulesWarning>& warnings);
    void CellEdited(QTableWidgetItem* item);
    void SaveUnsaved();
    void ShowTest();

    RelayControl& relay_;
    LogSink& log_;
    std::string path_;  // the rules file's, as the system spells it
    std::function<void()> changed_;
    QTabWidget* pages_ = nullptr;
    QLabel* file_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* warnings_ = nullptr;
    QTableWidget* table_ = nullptr;
    QComboBox* testChannel_ = nullptr;
    QLineEdit* testInput_ = nullptr;
    QLabel* testResult_ = nullptr;
    ReplayPage* replay_ = nullptr;
    QComboBox* templates_ = nullptr;
    std::vector<int> numbers_;  // the rule number of each row
    std::set<int> unsaved_;     // rows edited and not saved
    bool sized_ = false;        // the columns' widths are the user's once first set
    bool loading_ = false;
    bool readable_ = true;
    MatchScratch scratch_;  // the test field's matches
};

}  // namespace kavrel
