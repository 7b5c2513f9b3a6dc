#include "platform/paths.h"

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/system_error.h"

namespace quillmere {
result<std::filesystem::path> installedPath() {
  // Long paths may not fit MAX_PATH; the buffer grows until the name fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n == 0) return systemFailure(lastSystemError());
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return systemFailure(std::error_code(ERROR_INSUFFICIENT_BUFFER, std::system_category()));
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path userConfigDirectory() {
  // The wide environment keeps a non-ASCII profile directory intact.
  if (const wchar_t* appData = _wgetenv(L"AppData"); appData && *appData) return appData;
  return {};
}

}  // namespace quillmere
