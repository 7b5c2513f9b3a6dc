// session_probe: plays what Windows does behind the program's back, for the
// end-to-end test (Wine itself never locks, sleeps or restarts Explorer).
// Finds the program's main window by its class and, by the command given:
//   lock, unlock    posts WM_WTSSESSION_CHANGE with WTS_SESSION_LOCK or
//                   WTS_SESSION_UNLOCK for this session
//   suspend, resume posts WM_POWERBROADCAST with PBT_APMSUSPEND or
//                   PBT_APMRESUMEAUTOMATIC
//   icon-lost       removes the program's notification-area icon (id 1), as
//                   an Explorer that ends takes its icons with it
//   taskbar         posts the registered "TaskbarCreated" message, as a new
//                   Explorer broadcasts it
// Exit code 0, or 1 when the window is not found or the call fails, 2 on bad
// arguments.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string_view>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: session_probe CLASS lock|unlock|suspend|resume|icon-lost|taskbar\n", stderr);
    return 2;
  }
  HWND w = FindWindowW(argv[1], nullptr);
  if (!w) return 1;
  const std::wstring_view what = argv[2];
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  auto post = [&](UINT message, WPARAM wParam, LPARAM lParam) { return PostMessageW(w, message, wParam, lParam) ? 0 : 1; };
  if (what == L"lock") return post(WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, LPARAM(session));
  if (what == L"unlock") return post(WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, LPARAM(session));
  if (what == L"suspend") return post(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  if (what == L"resume") return post(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  if (what == L"taskbar") return post(RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  if (what == L"icon-lost") {
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof(icon);
    icon.hWnd = w;
    icon.uID = 1;
    return Shell_NotifyIconW(NIM_DELETE, &icon) ? 0 : 1;
  }
  return 2;
}
