// The window part of the shell: the main window, its fonts and its controls,
// and the small text helpers every shell file talks to Windows with. UI
// thread only, but for mainWindow.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "core/settings.h"
#include "shell/owners_windows.h"

namespace quillmere {

// The Windows records exactly as the 64-bit system lays them out.
static_assert(sizeof(WNDCLASSEXW) == 80);
static_assert(sizeof(MSG) == 48);

// The window's commands: the WM_COMMAND ids of its buttons and menu entries.
enum class windowCommand : WORD {
  cmdConnect = 101,
  cmdToggle = 102,
  cmdRestore = 103,
  cmdExit = 104,
  cmdShow = 105,
  cmdShowCode = 106,
  cmdSlower = 107,
  cmdFaster = 108,
  cmdCheckUpdate = 109,
};

// The class name and the current title in UTF-16, converted once.
extern const std::wstring wideClass;
extern const std::wstring wideTitle;

void set(HWND window, std::string_view text);
std::string get(HWND window);

class shellWindow {
 public:
  // The system DPI that scale works with from now on.
  void useDpi(int dpi) { dpi_ = dpi; }
  int scale(int v) const;

  // The class with `icon` and `proc`, the hidden main window and the fonts.
  // Returns the failure's alert text, or null when all is in place.
  const char* create(HINSTANCE instance, HICON icon, WNDPROC proc);
  // The controls of the control table, filled from the settings `cfg`.
  void makeControls(const Config& cfg);
  // The running copy's window in place of one of this program's own.
  void adopt(HWND found);
  // Restored and in front.
  void show() const;
  // The control button's caption and enabled state for the engine's mode.
  void showMode(controlMode mode) const;

  // Read on any thread: the engine side posts to it.
  HWND mainWindow() const { return mainWindow_.load(std::memory_order_acquire); }
  HINSTANCE instance() const { return instance_; }
  HFONT normalFont() const { return normalFont_.get(); }
  HFONT boldFont() const { return boldFont_.get(); }
  HWND statusLabel() const { return statusLabel_; }
  HWND hostField() const { return hostField_; }
  HWND codeField() const { return codeField_; }
  HWND showCodeBox() const { return showCodeBox_; }
  HWND controlButton() const { return controlButton_; }
  HWND speedLabel() const { return speedLabel_; }
  HWND routeLabel() const { return routeLabel_; }
  HWND updateButton() const { return updateButton_; }

 private:
  struct controlRow;
  static const controlRow controlTable[];

  HWND child(const wchar_t* cls, std::string_view text, int id, int x, int y, int w, int h, DWORD style,
             HFONT font) const;
  HWND label(std::string_view text, int x, int y, int w, int h, HFONT font) const;
  HWND btn(std::string_view text, int id, int x, int y, int w, int h) const;
  HFONT makeFont(int size, int weight) const;

  std::atomic<HWND> mainWindow_{};
  HINSTANCE instance_{};
  int dpi_ = 96;  // until the system reports its own
  // Made once at start and kept for the whole process.
  fontHandle normalFont_;
  fontHandle boldFont_;
  // The controls read or changed after creation; the others are not kept.
  HWND statusLabel_{};
  HWND hostField_{};
  HWND codeField_{};
  HWND showCodeBox_{};
  HWND controlButton_{};
  HWND speedLabel_{};
  HWND routeLabel_{};
  HWND updateButton_{};
};

}  // namespace quillmere
