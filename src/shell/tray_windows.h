// The tray part of the shell: the notification-area icon, its record and its
// tip. UI thread only.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string_view>

namespace quillmere {

// The icon's record exactly as the 64-bit system lays it out, the full form.
static_assert(sizeof(NOTIFYICONDATAW) == 976);
static_assert(offsetof(NOTIFYICONDATAW, szTip) == 40 && sizeof(NOTIFYICONDATAW::szTip) == 256);

// The icon's callbacks to the main window; lParam holds the mouse message.
constexpr UINT trayMessage = WM_APP + 2;

// The icon's record, kept for the icon's whole life; once added, the icon is
// removed by remove() or when the part goes.
class trayIcon {
 public:
  using notifyFn = BOOL(WINAPI*)(DWORD message, PNOTIFYICONDATAW data);
  // Tests record the calls in place of Shell_NotifyIconW.
  explicit trayIcon(notifyFn notify) : notify_(notify) {}
  ~trayIcon() { remove(); }
  trayIcon(const trayIcon&) = delete;
  trayIcon& operator=(const trayIcon&) = delete;

  // A fresh record for `window` with `icon` and an empty tip, then NIM_ADD;
  // its result is not looked at.
  void add(HWND window, HICON icon);
  // NIM_ADD again with the record as it stands, tip and all: the taskbar was
  // made anew without the icon.
  void addAgain();
  // The product name and `status` as the tip, cut to fit, with NIM_MODIFY.
  void tooltip(std::string_view status);
  void remove();

  const NOTIFYICONDATAW& tray() const { return tray_; }

 private:
  notifyFn notify_;
  NOTIFYICONDATAW tray_{};
  bool added_ = false;
};

}  // namespace quillmere
