// The input part of the shell: the two low-level hooks that capture this
// machine's keyboard and mouse, the raw mouse input beside them, and the
// replay of what the Mac sends. UI thread only, but for the wake.
#pragma once

#include <windows.h>

#include "core/engine.h"
#include "core/injection.h"
#include "pointer/pointer_windows.h"
#include "shell/injector_windows.h"
#include "shell/owners_windows.h"

namespace quillmere {

// Posted to the main window once for every event put on the injection queue.
constexpr UINT injectMessage = WM_APP + 3;

// The Windows calls of the input part; tests put recorders in their place.
struct inputCalls {
  injector::sendFn send = SendInput;
  injector::metricFn metric = GetSystemMetrics;
  injector::mapFn map = MapVirtualKeyW;
  bool (*registerRaw)(HWND window) = registerMouse;
};

class inputHooks {
 public:
  inputHooks(engine& e, injectionQueue& injections, const inputCalls& calls);

  // Both low-level hooks, keyboard first; false when either is missing.
  bool install(HINSTANCE instance);
  // Raw mouse input for `window`; its result is kept for good.
  void registerRaw(HWND window);
  // Removes the keyboard hook, then the mouse hook.
  void unhook();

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
  HHOOK keyboardHookHandle() const { return keyboardHookHandle_.get(); }
  HHOOK mouseHookHandle() const { return mouseHookHandle_.get(); }

 private:
  engine& eng_;
  injectionQueue& injections_;
  injector input_;
  bool (*registerRaw_)(HWND window);
  hookHandle keyboardHookHandle_;  // null when installing it failed
  hookHandle mouseHookHandle_;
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
