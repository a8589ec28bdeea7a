#pragma once
// The list control that shows the log, as the log store sees it. Items are code page 932
// bytes; the window decodes them for display. Runs on the window's thread.

#include <string_view>

namespace kavrel {

class LogView {
  public:
    virtual ~LogView() = default;
    virtual void AddItem(std::string_view bytes) = 0;  // at the end
    virtual int Count() const = 0;
    virtual void DeleteItem(int index) = 0;
    virtual void Select(int index) = 0;  // and scroll it into view
    virtual void Clear() = 0;
};

}  // namespace kavrel
