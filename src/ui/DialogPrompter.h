#pragma once
// The modal boxes and the save dialog of the main window, behind one interface so that
// tests can answer them. Texts are code page 932. Window's thread; the boxes run their own
// event loop, in which relay messages go on being dispatched.

#include <optional>
#include <string>

class QWidget;

namespace kavrel {

class DialogPrompter {
  public:
    enum class ExitAnswer { Yes, No, Cancel };

    virtual ~DialogPrompter() = default;
    // Error icon, OK button.
    virtual void ShowErrorBox(QWidget* owner, const std::string& caption,
                              const std::string& text) = 0;
    // Yes, No and Cancel with Yes as default, warning icon. Closing the box is Cancel.
    virtual ExitAnswer AskExit(QWidget* owner, const std::string& caption,
                               const std::string& text) = 0;
    // The save dialog of LOG save; the chosen path in the file system's encoding, or
    // nothing when the user cancels.
    virtual std::optional<std::string> GetSaveFileName(QWidget* owner) = 0;
};

}  // namespace kavrel
