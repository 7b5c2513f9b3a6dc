// The hooks see nothing while the input is elsewhere, so the engine and the
// hooks' watch are told when it goes and when it comes back; and the
// refresh hands the watch the system's last input.
#include "shell/system_windows.h"

#include <utility>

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

systemCalls systemCalls::bound() {
  systemCalls s;
  HMODULE wts = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!wts) return s;
  // Kept loaded for the life of the process.
  s.registerSession = reinterpret_cast<registerFn>(
      reinterpret_cast<void*>(GetProcAddress(wts, "WTSRegisterSessionNotification")));
  s.unregisterSession = reinterpret_cast<unregisterFn>(
      reinterpret_cast<void*>(GetProcAddress(wts, "WTSUnRegisterSessionNotification")));
  return s;
}

void systemWatcher::watch(HWND window) {
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  // An elevated program hears it only when it lets it through.
  if (taskbarCreated_) calls_.allowMessage(window, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  desktopHook_.reset(SetWinEventHook(EVENT_SYSTEM_DESKTOPSWITCH, EVENT_SYSTEM_DESKTOPSWITCH, nullptr,
                                     desktopSwitched, 0, 0, WINEVENT_OUTOFCONTEXT));
  registerSessions(window);
}

// Finding the input away again, or here again, changes nothing more: the
// hooks see nothing while the input is away, and the releases are repeated
// once per return.
void systemWatcher::followInput() {
  const inputPlace now = placeOf(calls_.inputDesktop(), ownDesktopName());
  if (now == inputPlace::here) {
    eng_.inputBack();
    hooks_.inputHere();
  } else {
    inputAway(now == inputPlace::secure);
  }
}

void systemWatcher::inputAway(bool takeBack) {
  eng_.inputAway(takeBack);
  hooks_.inputAway();
}

void systemWatcher::tick(HWND window) {
  // First: a look that finds the input away keeps the hooks' silence from
  // counting as a drop.
  followInput();
  LASTINPUTINFO last{sizeof(last), 0};
  hooks_.refresh(calls_.lastInput(&last) ? std::optional(last.dwTime) : std::nullopt);
  registerSessions(window);
}

void systemWatcher::registerSessions(HWND window) {
  if (!sessionsRegistered_ && calls_.registerSession)
    sessionsRegistered_ = calls_.registerSession(window, thisSession) != 0;
}

void systemWatcher::sessionChanged(WPARAM change) {
  switch (change) {
    case WTS_SESSION_LOCK:
    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
      inputAway(true);
      break;
    case WTS_SESSION_UNLOCK:
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
      followInput();
      break;
    default: break;  // logon, logoff, remote control
  }
}

void systemWatcher::powerChanged(WPARAM event) {
  // Only the resume every wake reports: PBT_APMRESUMESUSPEND follows it when
  // a user is there, and power-status changes are no wake.
  if (event == PBT_APMSUSPEND) inputAway(true);
  else if (event == PBT_APMRESUMEAUTOMATIC) eng_.resumed();
}

void systemWatcher::stop(HWND window) {
  desktopHook_.reset();
  if (std::exchange(sessionsRegistered_, false) && calls_.unregisterSession) calls_.unregisterSession(window);
}

void CALLBACK desktopSwitched(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
  if (desktopShell* live = liveShell()) live->system().followInput();
}

}  // namespace quillmere
