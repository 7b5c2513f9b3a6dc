// The pairing code at rest: Windows data protection bound to the current user.
#include "main_windows.h"

#include <dpapi.h>

namespace quillmere {

namespace {

// Turns a Windows error code into readable text. Callers pass GetLastError() straight after the
// failed call, before another call can replace it.
error systemError(DWORD code) {
  wchar_t* text = nullptr;
  // Inserts are ignored because no arguments are supplied for placeholders in the system's text.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When no text is found the view is empty, and the number is reported instead.
  std::wstring_view message(text ? text : L"", n);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.remove_suffix(1);
  // The error is built before LocalFree because the message is only a view into that buffer.
  error e{message.empty() ? "Windows error " + std::to_string(code) : narrow(message)};
  LocalFree(text);
  return e;
}

class userData final : public protector {
 public:
  result<std::string> protect(std::string_view plain) override {
    DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    // With prompts forbidden, a call that would need one fails instead. No extra entropy is given,
    // and unprotect must match that.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return std::unexpected(systemError(GetLastError()));
    // Sealed data is binary, so it is copied by length and may hold zero bytes.
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return sealed;
  }

  result<std::string> unprotect(std::string_view sealed) override {
    DATA_BLOB in{DWORD(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return std::unexpected(systemError(GetLastError()));
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The system's copy of the code does not outlive this call.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
  }
};

}  // namespace

std::unique_ptr<protector> userProtector() { return std::make_unique<userData>(); }

}  // namespace quillmere
