// The hooks and raw input into the engine, and the injection queue out of it.
#include "shell/input_windows.h"

#include "shell/capture_windows.h"
#include "shell/shell_windows.h"

namespace quillmere {

inputHooks::inputHooks(engine& e, injectionQueue& injections, const inputCalls& calls)
    : eng_(e),
      injections_(injections),
      input_(calls.send, calls.metric, calls.map),
      calls_(calls),
      keyboardHook_{WH_KEYBOARD_LL, keyHook},
      mouseHook_{WH_MOUSE_LL, mouseProc} {}

void inputHooks::registerRaw(HWND window) { rawRegistered_ = calls_.registerRaw(window); }

LRESULT inputHooks::key(int code, WPARAM wParam, LPARAM lParam) {
  ran();
  auto ev = keyEvent(code, reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam));
  if (ev && eng_.capture(*ev)) return 1;
  return next(code, wParam, lParam);
}

LRESULT inputHooks::mouse(int code, WPARAM wParam, LPARAM lParam) {
  ran();
  auto* r = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
  mouseAction act = mouseEvent(code, wParam, r);
  bool swallow = false;
  if (act.what == mouseAction::verdict::move) swallow = forwardMove(r->pt);
  else if (act.what == mouseAction::verdict::capture) swallow = eng_.capture(act.ev);
  return swallow ? 1 : next(code, wParam, lParam);
}

void inputHooks::readMouse(HRAWINPUT handle) {
  if (auto m = mouseMotion(handle)) eng_.rawMotion(m->dx, m->dy, m->absolute, readCursor);
}

bool inputHooks::forwardMove(POINT point) { return eng_.hookMotion(point.x, point.y, readCursor, rawRegistered_); }

void inputHooks::replayNext() {
  Event ev;
  if (injections_.take(ev)) input_.doInput(ev);
}

void inputHooks::replayQueued() {
  Event ev;
  while (injections_.take(ev)) input_.doInput(ev);
}

void inputHooks::doInput(const Event& ev) { input_.doInput(ev); }

LRESULT next(int code, WPARAM wParam, LPARAM lParam) { return CallNextHookEx(nullptr, code, wParam, lParam); }

LRESULT CALLBACK keyHook(int code, WPARAM wParam, LPARAM lParam) {
  desktopShell* live = liveShell();
  return live ? live->input().key(code, wParam, lParam) : next(code, wParam, lParam);
}

LRESULT CALLBACK mouseProc(int code, WPARAM wParam, LPARAM lParam) {
  desktopShell* live = liveShell();
  return live ? live->input().mouse(code, wParam, lParam) : next(code, wParam, lParam);
}

void postInject() {
  // Safe off the UI thread: every emit, and so every wake, runs under the
  // engine lock, and the owner ends emission before it goes.
  if (desktopShell* live = liveShell()) PostMessageW(live->window().mainWindow(), injectMessage, 0, 0);
}

}  // namespace quillmere
