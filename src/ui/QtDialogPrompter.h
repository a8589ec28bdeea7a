#pragma once
// The real boxes: QMessageBox and QFileDialog. Stateless; window's thread.

#include "ui/DialogPrompter.h"

namespace kavrel {

class QtDialogPrompter : public DialogPrompter {
  public:
    void ShowErrorBox(QWidget* owner, const std::string& caption, const std::string& text) override;
    ExitAnswer AskExit(QWidget* owner, const std::string& caption,
                       const std::string& text) override;
    std::optional<std::string> GetSaveFileName(QWidget* owner) override;
};

}  // namespace kavrel
