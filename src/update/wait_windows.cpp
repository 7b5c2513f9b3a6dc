// Waiting for a copy that is on its way out.
#include "update/update_windows.h"

#include <shellapi.h>

#include <chrono>

#include "platform/utf16_windows.h"
#include "version/version.h"

namespace quillmere {

namespace {

using std::chrono::steady_clock;
constexpr auto restartWait = std::chrono::seconds(8);
constexpr auto handOverWait = std::chrono::seconds(3);
constexpr DWORD lookPeriodMs = 50;

}  // namespace

bool restartedForUpdate(const wchar_t* commandLine) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(commandLine, &count);
  if (!args) return false;
  bool restarted = count == 2 && narrow(args[1]) == afterUpdateArg;
  LocalFree(args);
  return restarted;
}

void waitForPriorWindow(const std::wstring& cls, const wchar_t* commandLine) {
  if (!restartedForUpdate(commandLine)) return;
  auto deadline = steady_clock::now() + restartWait;
  while (FindWindowW(cls.c_str(), nullptr) && steady_clock::now() < deadline) Sleep(lookPeriodMs);
}

bool stopOlder(HWND found, WPARAM exitCommand, const std::wstring& cls) {
  if (!PostMessageW(found, WM_COMMAND, exitCommand, 0)) return false;
  auto deadline = steady_clock::now() + handOverWait;
  // The first look follows the post at once.
  while (steady_clock::now() < deadline) {
    if (!FindWindowW(cls.c_str(), nullptr)) return true;
    Sleep(lookPeriodMs);
  }
  return false;
}

}  // namespace quillmere
