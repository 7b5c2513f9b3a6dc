// The icon's record, its tip and its life in the notification area.
#include "shell/tray_windows.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "platform/utf16_windows.h"

namespace quillmere {

namespace {

constexpr UINT trayId = 1;
constexpr std::string_view tipPrefix = "Quillmere  ·  ";

}  // namespace

void trayIcon::add(HWND window, HICON icon) {
  // Without NIM_SETVERSION the icon's callbacks carry the mouse message in lParam.
  tray_ = NOTIFYICONDATAW{};
  tray_.uID = trayId;
  tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  tray_.uCallbackMessage = trayMessage;
  tray_.hWnd = window;
  tray_.hIcon = icon;
  tray_.cbSize = sizeof(NOTIFYICONDATAW);
  addAgain();
}

void trayIcon::addAgain() {
  notify_(NIM_ADD, &tray_);
  added_ = true;
}

void trayIcon::tooltip(std::string_view status) {
  auto& tip = tray_.szTip;
  std::fill(std::begin(tip), std::end(tip), L'\0');
  std::wstring text = wide(std::string(tipPrefix).append(status));
  // The last unit stays zero.
  std::copy_n(text.begin(), std::min(text.size(), std::size(tip) - 1), tip);
  notify_(NIM_MODIFY, &tray_);
}

void trayIcon::remove() {
  if (std::exchange(added_, false)) notify_(NIM_DELETE, &tray_);
}

}  // namespace quillmere
