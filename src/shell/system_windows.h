// The system watcher of the shell: what Windows does behind the hooks' back.
// Another desktop or session takes the input, the machine sleeps and wakes,
// Explorer makes the taskbar anew. UI thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "shell/input_windows.h"
#include "shell/owners_windows.h"

namespace quillmere {

// Where the input is, as the name of the input desktop tells: on this
// program's desktop, on the screen saver's, on the secure desktop (the
// Ctrl+Alt+Del screen, a UAC prompt, the lock screen: "Winlogon", or one this
// program cannot even open), or on another.
enum class inputPlace : uint8_t { here, screenSaver, secure, elsewhere };
// `input` is the input desktop's name, none when it cannot be opened;
// `own` the name of this program's desktop.
inputPlace placeOf(const std::optional<std::wstring>& input, std::wstring_view own);
// The input desktop's name, none when it cannot be opened.
std::optional<std::wstring> inputDesktopName();
// The name of the desktop this thread's windows are on.
std::wstring ownDesktopName();

// The watcher's Windows calls, so that tests can record those Wine cannot
// show. The session entries come from wtsapi32, which the program does not
// link; they stay null where it is missing.
struct systemCalls {
  using allowFn = BOOL(WINAPI*)(HWND window, UINT message, DWORD action, PCHANGEFILTERSTRUCT status);
  using registerFn = BOOL(WINAPI*)(HWND window, DWORD flags);
  using unregisterFn = BOOL(WINAPI*)(HWND window);
  std::optional<std::wstring> (*inputDesktop)() = inputDesktopName;
  BOOL(WINAPI* lastInput)(PLASTINPUTINFO info) = GetLastInputInfo;
  allowFn allowMessage = ChangeWindowMessageFilterEx;
  registerFn registerSession = nullptr;
  unregisterFn unregisterSession = nullptr;

  // The system's own, the session entries looked up by name.
  static systemCalls bound();
};

class systemWatcher {
 public:
  // Tells the engine and the hooks where the input is.
  systemWatcher(engine& e, inputHooks& hooks, const systemCalls& calls) : eng_(e), hooks_(hooks), calls_(calls) {}

  // The taskbar's re-creation, the desktop-switch event hook and the session
  // notifications, for `window`.
  void watch(HWND window);
  // Looks where the input is and lets go, or takes the input back: the
  // desktop-switch event's entry.
  void followInput();
  // The refresh's part: where the input is, whether the hooks still run,
  // and the session registration until the system grants it.
  void tick(HWND window);
  // WM_WTSSESSION_CHANGE and WM_POWERBROADCAST.
  void sessionChanged(WPARAM change);
  void powerChanged(WPARAM event);
  // Whether `message` says the taskbar was made anew.
  bool isTaskbarCreated(UINT message) const { return message == taskbarCreated_ && message != 0; }
  // Removes the event hook and undoes a session registration that worked.
  void stop(HWND window);

  UINT taskbarCreated() const { return taskbarCreated_; }
  HWINEVENTHOOK desktopHook() const { return desktopHook_.get(); }

 private:
  // The system can refuse the registration early at logon; it is asked
  // again on later ticks, and once it has worked, no more.
  void registerSessions(HWND window);
  // The engine lets go, and the hooks' silence from now on is no sign of a drop.
  void inputAway(bool takeBack);

  engine& eng_;
  inputHooks& hooks_;
  systemCalls calls_;
  UINT taskbarCreated_ = 0;  // sent to every top-level window when the taskbar is made anew
  eventHookHandle desktopHook_;
  bool sessionsRegistered_ = false;
};

// The desktop-switch event hook's callback; without a shell, nothing.
void CALLBACK desktopSwitched(HWINEVENTHOOK hook, DWORD event, HWND window, LONG object, LONG child,
                              DWORD thread, DWORD time);

}  // namespace quillmere
