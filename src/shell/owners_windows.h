// Owners of the shell's Win32 handles: each gives its handle back to the
// system when it is reset or destroyed, so no path out forgets one.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <utility>

namespace quillmere {

// One handle of type H, given back with `release`.
template <class H, auto release>
class ownedHandle {
 public:
  ownedHandle() = default;
  ~ownedHandle() { reset(); }
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;

  // Gives the held handle back and holds `h` instead.
  void reset(H h = nullptr) {
    if (h_) release(h_);
    h_ = h;
  }
  H get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  H h_ = nullptr;
};

inline void deleteFont(HFONT font) { DeleteObject(font); }

inline void unhookEvent(HWINEVENTHOOK hook) { UnhookWinEvent(hook); }

using hookHandle = ownedHandle<HHOOK, UnhookWindowsHookEx>;
using fontHandle = ownedHandle<HFONT, deleteFont>;
using eventHookHandle = ownedHandle<HWINEVENTHOOK, unhookEvent>;

// The notification-area icon's record; once added, the icon is removed by
// remove() or when the owner goes.
class trayIcon {
 public:
  using notifyFn = BOOL(WINAPI*)(DWORD message, PNOTIFYICONDATAW data);
  NOTIFYICONDATAW data{};
  notifyFn notify = Shell_NotifyIconW;  // tests record the calls instead

  trayIcon() = default;
  ~trayIcon() { remove(); }
  trayIcon(const trayIcon&) = delete;
  trayIcon& operator=(const trayIcon&) = delete;

  // NIM_ADD with `data`; its result is not looked at.
  void add() {
    notify(NIM_ADD, &data);
    added_ = true;
  }
  // NIM_MODIFY with `data`, as after a new tip.
  void modify() { notify(NIM_MODIFY, &data); }
  void remove() {
    if (std::exchange(added_, false)) notify(NIM_DELETE, &data);
  }

 private:
  bool added_ = false;
};

}  // namespace quillmere
