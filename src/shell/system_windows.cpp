// What Windows does behind the hooks' back: another desktop or session takes
// the input, the machine sleeps and wakes, Explorer makes the taskbar anew.
// The hooks see nothing while the input is elsewhere, so the engine is told
// when it goes and when it comes back. All on the UI thread.
#include "shell/shell_windows.h"

namespace quillmere {

namespace {

constexpr std::wstring_view secureDesktop = L"Winlogon";
constexpr std::wstring_view screenSaverDesktop = L"Screen-saver";
constexpr DWORD thisSession = 0;  // NOTIFY_FOR_THIS_SESSION

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

std::optional<std::wstring> nameOf(HDESK desktop) {
  wchar_t name[256] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof(name) - sizeof(wchar_t), &needed))
    return std::nullopt;
  return std::wstring(name);
}

// Lets go while the input is elsewhere, or takes it back once it is here
// again. Hearing either again changes nothing more: the hooks see nothing
// while the input is away, and the releases are repeated once per return.
void followInput() {
  const inputPlace now = placeOf(shell.inputDesktop(), ownDesktopName());
  if (now == inputPlace::here) shell.eng->inputBack();
  else shell.eng->inputAway(now == inputPlace::secure);
}

}  // namespace

inputPlace placeOf(const std::optional<std::wstring>& input, std::wstring_view own) {
  if (!input || sameName(*input, secureDesktop)) return inputPlace::secure;
  if (sameName(*input, own)) return inputPlace::here;
  if (sameName(*input, screenSaverDesktop)) return inputPlace::screenSaver;
  return inputPlace::elsewhere;
}

std::wstring ownDesktopName() { return nameOf(GetThreadDesktop(GetCurrentThreadId())).value_or(L""); }

std::optional<std::wstring> inputDesktopName() {
  HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!input) return std::nullopt;
  std::optional<std::wstring> name = nameOf(input);
  CloseDesktop(input);
  return name;
}

sessionNotifications sessionNotifications::bound() {
  sessionNotifications s;
  HMODULE wts = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!wts) return s;
  // Kept loaded for the life of the process.
  s.registerFor = reinterpret_cast<registerFn>(
      reinterpret_cast<void*>(GetProcAddress(wts, "WTSRegisterSessionNotification")));
  s.unregisterFor = reinterpret_cast<unregisterFn>(
      reinterpret_cast<void*>(GetProcAddress(wts, "WTSUnRegisterSessionNotification")));
  return s;
}

void sessionNotifications::tryRegister(HWND window) {
  if (!registered && registerFor) registered = registerFor(window, thisSession) != 0;
}

void sessionNotifications::end(HWND window) {
  if (std::exchange(registered, false) && unregisterFor) unregisterFor(window);
}

void watchSystem() {
  HWND window = shell.mainWindow.load();
  shell.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // An elevated program hears it only when it lets it through.
  if (shell.taskbarCreated) ChangeWindowMessageFilterEx(window, shell.taskbarCreated, MSGFLT_ALLOW, nullptr);
  shell.desktopHook.reset(SetWinEventHook(EVENT_SYSTEM_DESKTOPSWITCH, EVENT_SYSTEM_DESKTOPSWITCH, nullptr,
                                          desktopSwitched, 0, 0, WINEVENT_OUTOFCONTEXT));
  shell.sessions.tryRegister(window);
}

void CALLBACK desktopSwitched(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) { followInput(); }

void systemTick() {
  followInput();
  shell.sessions.tryRegister(shell.mainWindow.load());
}

void sessionChanged(WPARAM change) {
  switch (change) {
    case WTS_SESSION_LOCK:
    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
      shell.eng->inputAway(true);
      break;
    case WTS_SESSION_UNLOCK:
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
      followInput();
      break;
    default: break;  // logon, logoff, remote control
  }
}

void powerChanged(WPARAM event) {
  // Only the resume every wake reports: PBT_APMRESUMESUSPEND follows it when
  // a user is there, and power-status changes are no wake.
  if (event == PBT_APMSUSPEND) shell.eng->inputAway(true);
  else if (event == PBT_APMRESUMEAUTOMATIC) shell.eng->resumed();
}

void taskbarCreated() { shell.tray.add(); }

}  // namespace quillmere
