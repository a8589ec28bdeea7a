#pragma once
// Converts between code page 932 and UTF-8 with converters opened once, each on its first
// use: the window converts at its edge many times a second, and opening a converter costs
// more than converting a line. Same results as Cp932ToUtf8 / Utf8ToCp932. Not shared
// between threads.

#include <string>
#include <string_view>

namespace kavrel {

class Cp932Codec {
  public:
    Cp932Codec();
    ~Cp932Codec();
    Cp932Codec(const Cp932Codec&) = delete;
    Cp932Codec& operator=(const Cp932Codec&) = delete;

    std::string ToUtf8(std::string_view cp932);
    std::string FromUtf8(std::string_view utf8);

  private:
    void* toUtf8_;    // iconv_t
    void* fromUtf8_;  // iconv_t
};

}  // namespace kavrel
