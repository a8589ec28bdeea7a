#pragma once
// Typed bytes as the windows take them: a line in the log's notation or hex digits, its
// ending and its check, and the outcome of a send told back in words (what went, which
// character could not be read and why, a connection gone). The 送信 page and 会話 share it,
// so that a line reads and fails alike in both. The owner lays the widgets out.
//
// Thread: the Qt GUI thread only.

#include <QString>

#include "relay/RelayActions.h"
#include "traffic/TypedBytes.h"

class QCheckBox;
class QComboBox;
class QLayout;
class QLabel;
class QLineEdit;

namespace kavrel {

class TypedInput {
  public:
    // The widgets, made now for the owner to lay out (FormRow holds the form's).
    TypedInput();

    QLineEdit* Line() const { return line_; }
    QComboBox* Mode() const { return mode_; }
    QComboBox* EndingChoice() const { return ending_; }
    // A row of labelled drop-downs: 形式, 終端, チェック and 16進文字で, wrapping where narrow.
    QLayout* FormRow() const;

    TypedForm Form() const;
    void ShowForm(const TypedForm& form);

    // The outcome of sending `text` to `target`, told in `message` (red when nothing
    // went); the character named by a notation error is selected in the line when `text`
    // is the line's. True when the bytes went.
    bool ShowOutcome(const TypedOutcome& outcome, const TypedTarget& target, const QString& text,
                     QLabel* message) const;

  private:
    QLineEdit* line_;
    QComboBox* mode_;
    QComboBox* ending_;
    QComboBox* check_;
    QCheckBox* checkAsHex_;
};

}  // namespace kavrel
