// The input part of the shell: the two low-level hooks that capture this
// machine's keyboard and mouse, with the watch that installs them anew when
// Windows drops one, the raw mouse input beside them, and the replay of what
// the Mac sends. UI thread only, but for the wake.
#pragma once

#include <windows.h>

#include <optional>

#include "core/engine.h"
#include "core/injection.h"
#include "pointer/pointer_windows.h"
#include "shell/injector_windows.h"

namespace quillmere {

// Posted to the main window once for every event put on the injection queue.
constexpr UINT injectMessage = WM_APP + 3;

// The Windows calls of the input part; tests put recorders in their place.
struct inputCalls {
  injector::sendFn send = SendInput;
  injector::metricFn metric = GetSystemMetrics;
  injector::mapFn map = MapVirtualKeyW;
  bool (*registerRaw)(HWND window) = registerMouse;
  HHOOK(WINAPI* setHook)(int type, HOOKPROC proc, HINSTANCE module, DWORD thread) = SetWindowsHookExW;
  BOOL(WINAPI* unhook)(HHOOK hook) = UnhookWindowsHookEx;
  DWORD(WINAPI* tick)() = GetTickCount;
};

class inputHooks {
 public:
  inputHooks(engine& e, injectionQueue& injections, const inputCalls& calls);
  ~inputHooks() { unhook(); }
  inputHooks(const inputHooks&) = delete;
  inputHooks& operator=(const inputHooks&) = delete;

  // Both low-level hooks, keyboard first, with `instance` and thread 0;
  // false when either is missing.
  bool install(HINSTANCE instance);
  // Raw mouse input for `window`; its result is kept for good.
  void registerRaw(HWND window);
  // Removes the keyboard hook, then the mouse hook; nothing is watched or
  // tried again until the next install.
  void unhook();

  // Where the input is, as the system watcher finds it at every look, the
  // refresh's own look first: while it is elsewhere the hooks see nothing,
  // so each look that finds it away, and its return, count as the hooks
  // running, and their silence is no sign of a drop.
  void inputAway();
  void inputHere();
  // The 320 ms refresh's part, with the system's last input (GetTickCount
  // when it came; none when the system would not say). A hook whose last
  // install failed is tried again. Hooks that last ran more than a second
  // before the last input count as dropped: both are installed anew, at most
  // once every 5 s, and the engine lets go of what they could not see go up.
  void refresh(std::optional<DWORD> lastInput);

  // What the hook procedures do once they have found the shell.
  LRESULT key(int code, WPARAM wParam, LPARAM lParam);
  LRESULT mouse(int code, WPARAM wParam, LPARAM lParam);
  // The pointer's two entries: one WM_INPUT packet's relative deltas feed the
  // pipeline while sending and test the shared edge otherwise; a hook move at
  // `point` returns true when the hook swallows it.
  void readMouse(HRAWINPUT handle);
  bool forwardMove(POINT point);

  // One event off the injection queue, if one waits, replayed.
  void replayNext();
  // Everything on the injection queue replayed; only this thread takes from
  // it, so this never waits.
  void replayQueued();
  void doInput(const Event& ev);

  bool rawRegistered() const { return rawRegistered_; }
  HHOOK keyboardHookHandle() const { return keyboardHook_.handle; }
  HHOOK mouseHookHandle() const { return mouseHook_.handle; }
  // GetTickCount when a hook procedure last ran, the hooks were last
  // installed, or a look found the input away or back.
  DWORD seen() const { return seen_; }

 private:
  struct hook {
    int type;
    HOOKPROC proc;
    HHOOK handle = nullptr;
    bool failed = false;  // its last install did not take; tried again on every refresh
  };
  // The hook procedures' first step, before they look at anything: they run
  // now, by the system's clock, never by the record's time, which whoever
  // calls SendInput chooses.
  void ran() { seen_ = calls_.tick(); }
  // Whether the hooks count as dropped now; a yes starts the 5 s gap.
  bool dropped(std::optional<DWORD> lastInput);
  // Installs the hook anew, the new one in place before the old one goes; a
  // failed install keeps the old handle.
  void replace(hook& h);

  engine& eng_;
  injectionQueue& injections_;
  injector input_;
  inputCalls calls_;
  hook keyboardHook_;
  hook mouseHook_;
  HINSTANCE instance_ = nullptr;  // null while nothing is installed
  DWORD seen_ = 0;
  bool away_ = false;  // the last look found the input elsewhere
  std::optional<DWORD> reinstalled_;  // GetTickCount at the last reinstall for a drop
  bool rawRegistered_ = false;
};

// The hook procedures: one engine call at most, no waiting, no allocation.
// Without a shell they pass everything on.
LRESULT CALLBACK keyHook(int code, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK mouseProc(int code, WPARAM wParam, LPARAM lParam);
LRESULT next(int code, WPARAM wParam, LPARAM lParam);

// The wake of the injection queue, on whatever thread the engine emits:
// posts injectMessage to the main window; without a shell, nothing.
void postInject();

}  // namespace quillmere
