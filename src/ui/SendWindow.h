#pragma once
// The 送信 window: a line in the log's notation (or hex digits) sent to every connection of
// a channel or to the one chosen in 通信状況, with an ending and a check on request, once
// or every n ms until stopped. What cannot be read is shown (which character, why) and
// nothing is sent. The last 50 inputs and up to 20 named snippets are kept in a file
// beside the settings file; a click sends one, Ctrl+1 … Ctrl+9 the first nine snippets.
//
// It acts only through RelayControl::SendTyped, as the service's control interface does. Window's
// thread only; the relay must outlive it.

#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/RelayActions.h"
#include "traffic/TypedBytes.h"

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace kavrel {

class RelayControl;
class TypedInput;

class SendWindow : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHistoryLength = 50;
    static constexpr int kSnippetCount = 20;

    struct Entry {
        QString name;  // snippets only
        QString text;
        TypedForm form;
    };

    // `storePath`: the file of the history and the snippets; empty keeps them in memory.
    SendWindow(RelayControl& relay, const QString& suffix, QString storePath,
               QWidget* parent = nullptr);
    ~SendWindow() override;

    // The connection chosen in 通信状況 becomes the target.
    void SetTarget(std::uint64_t id, int channel, const QString& peer, int port);
    // Sends the input line once, or starts repeating it when 繰り返し is on. False when
    // nothing was sent.
    bool Send();
    void StopRepeat();
    bool Repeating() const { return repeat_.isActive(); }
    int RepeatCount() const { return repeatCount_; }
    // Adds the input line as a snippet named `name` (replacing one of that name).
    void AddSnippet(const QString& name);
    // Sends snippet `index` (0-based), as a click or Ctrl+<index+1> does.
    bool SendSnippet(int index);

    // Inspection.
    QLineEdit* Input() const { return input_; }
    QComboBox* Target() const { return target_; }
    QComboBox* Mode() const;
    QComboBox* EndingChoice() const;
    QCheckBox* RepeatBox() const { return repeatBox_; }
    QSpinBox* Interval() const { return interval_; }
    QLabel* Message() const { return message_; }
    const std::vector<Entry>& History() const { return history_; }
    const std::vector<Entry>& Snippets() const { return snippets_; }

  protected:
    // The history and the snippets side by side where the page is wide, one above the
    // other where it is narrow.
    void resizeEvent(QResizeEvent* event) override;

  private:
    TypedTarget CurrentTarget() const;
    TypedForm CurrentForm() const;
    void ShowForm(const TypedForm& form);
    // One send of `text` in `form`; shows the outcome. True when it went.
    bool SendOnce(const QString& text, const TypedForm& form);
    void OnRepeatDue();
    void Remember(const QString& text, const TypedForm& form);
    void ShowLists();
    void Load();
    void Save() const;

    RelayControl& relay_;
    const QString storePath_;
    QComboBox* target_;
    std::unique_ptr<TypedInput> typed_;
    QLineEdit* input_;
    QCheckBox* repeatBox_;
    QSpinBox* interval_;
    QPushButton* stop_;
    QLabel* count_;
    QLabel* message_;
    QBoxLayout* lists_ = nullptr;
    QListWidget* historyList_;
    QListWidget* snippetList_;
    QLineEdit* snippetName_;
    QTimer repeat_;
    int repeatCount_ = 0;
    QString repeatText_;
    TypedForm repeatForm_;
    std::vector<Entry> history_;   // newest first
    std::vector<Entry> snippets_;  // in the order they were added
};

}  // namespace kavrel
