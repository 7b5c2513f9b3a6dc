// UTF-8 texts to and from the UTF-16 of the Windows calls.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A zero-terminated UTF-16 copy of a UTF-8 text, alive for one Windows call.
// A text holding a zero byte gives a null pointer, which Windows takes as no
// text.
class str {
 public:
  explicit str(std::string_view text);
  operator const wchar_t*() const { return null_ ? nullptr : w_.c_str(); }

 private:
  std::wstring w_;
  bool null_;
};

}  // namespace quillmere
