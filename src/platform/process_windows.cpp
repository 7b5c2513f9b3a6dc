#include "platform/process_windows.h"

#include <windows.h>

#include <string>

#include "platform/system_error.h"
#include "platform/utf16_windows.h"

namespace quillmere {

result<> startProcess(const std::filesystem::path& exe, std::string_view argument) {
  // The program's path quoted (a path holds no quotation mark), then the argument.
  std::wstring commandLine = L"\"" + exe.wstring() + L"\" " + wide(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &started))
    return systemFailure(lastSystemError());
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return {};
}

}  // namespace quillmere
