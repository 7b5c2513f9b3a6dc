// The pairing code at rest: Windows data protection bound to the current user.
#include <windows.h>
#include <dpapi.h>

#include "core/protector.h"

#include "platform/system_error.h"

namespace quillmere {

namespace {

class userData final : public protector {
 public:
  result<std::string> protect(std::string_view plain) override {
    DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return systemFailure(lastSystemError());
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return sealed;
  }

  result<std::string> unprotect(std::string_view sealed) override {
    DATA_BLOB in{DWORD(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return systemFailure(lastSystemError());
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
