// The hooks' install, and the watch that installs them anew. Windows removes
// a low-level hook whose procedure keeps missing the system's timeout,
// without a word, and no call tells whether a hook handle still stands; so
// the procedures note when they ran, and input the system saw that they
// did not counts as a drop. Ticks are 32-bit and compared as signed
// differences, so the wrap after 49.7 days changes nothing.
#include "shell/input_windows.h"

#include <cstdint>

namespace quillmere {

namespace {

// Windows gives a low-level hook at most a second to answer before it counts
// a timeout; input the hooks missed for longer than that was not theirs to
// see.
constexpr int32_t staleLimitMs = 1000;
// Input that reaches the system's idle clock but never a hook of this
// program (to an elevated window, perhaps touch and pen) must not make it
// reinstall on every refresh.
constexpr int32_t reinstallGapMs = 5000;

}  // namespace

bool inputHooks::install(HINSTANCE instance) {
  instance_ = instance;
  replace(keyboardHook_);
  replace(mouseHook_);
  return keyboardHook_.handle && mouseHook_.handle;
}

void inputHooks::unhook() {
  for (hook* h : {&keyboardHook_, &mouseHook_}) {
    if (h->handle) calls_.unhook(h->handle);
    h->handle = nullptr;
    h->failed = false;
  }
  instance_ = nullptr;
}

void inputHooks::inputAway() {
  away_ = true;
  seen_ = calls_.tick();
}

void inputHooks::inputHere() {
  if (!away_) return;
  away_ = false;
  seen_ = calls_.tick();
}

void inputHooks::refresh(std::optional<DWORD> lastInput) {
  if (!instance_) return;
  if (dropped(lastInput)) {
    replace(keyboardHook_);
    replace(mouseHook_);
    eng_.letGo();
    return;
  }
  for (hook* h : {&keyboardHook_, &mouseHook_})
    if (h->failed) replace(*h);
}

bool inputHooks::dropped(std::optional<DWORD> lastInput) {
  if (!lastInput || int32_t(*lastInput - seen_) <= staleLimitMs) return false;
  const DWORD now = calls_.tick();
  if (reinstalled_ && int32_t(now - *reinstalled_) < reinstallGapMs) return false;
  reinstalled_ = now;
  return true;
}

void inputHooks::replace(hook& h) {
  HHOOK made = calls_.setHook(h.type, h.proc, instance_, 0);
  h.failed = made == nullptr;
  if (!made) return;
  // An old handle that Windows already removed fails harmlessly here.
  if (h.handle) calls_.unhook(h.handle);
  h.handle = made;
  seen_ = calls_.tick();
}

}  // namespace quillmere
