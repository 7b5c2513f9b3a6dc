#include "platform/system_error.h"

#include <windows.h>

#include <string_view>

#include "platform/utf16_windows.h"

namespace quillmere {

std::string systemMessage(const std::error_code& ec) {
  // The C runtime's texts are plain ASCII; Windows' own come from the system
  // in the user's language, which the ANSI route would garble.
  if (ec.category() != std::system_category()) return ec.message();
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, DWORD(ec.value()), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0 || !text) return "Windows error " + std::to_string(ec.value());
  std::wstring_view message(text, n);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
    message.remove_suffix(1);
  std::string out = narrow(message);
  LocalFree(text);
  return out;
}

std::error_code lastSystemError() { return std::error_code(int(GetLastError()), std::system_category()); }

}  // namespace quillmere
