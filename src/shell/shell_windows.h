// The Windows program's shell: one owner holding its parts (the main window,
// the tray icon, the input hooks with the injection, the system watcher),
// with the window procedure, the single-instance decision, the exit and the
// message loop. Win32's free callbacks reach it through the one published
// pointer. UI thread only, but for the wake.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "core/injection.h"
#include "shell/input_windows.h"
#include "shell/system_windows.h"
#include "shell/tray_windows.h"
#include "shell/window_windows.h"
#include "version/version.h"

namespace quillmere {

// The update button's two entries, over the program's one update
// conversation; an empty one does nothing.
struct updateSeam {
  std::function<void()> startCheck;
  std::function<void()> pollUpdate;
};

// The Windows calls the parts make where tests record them instead.
struct shellCalls {
  inputCalls input;
  trayIcon::notifyFn notify = Shell_NotifyIconW;
  systemCalls system;
};

class desktopShell {
 public:
  desktopShell(engine& e, injectionQueue& injections, updateSeam updates, const shellCalls& calls);
  desktopShell(const desktopShell&) = delete;
  desktopShell& operator=(const desktopShell&) = delete;

  // The start after the owner is published: the decision, the window, the
  // hooks, the engine on, the timer and the message loop.
  void run();
  // The class, the main window, the fonts, the controls filled from the
  // engine's settings and the tray icon. Returns the failure's alert text, or
  // null when all is in place.
  const char* createMainWindow();
  LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // The status refresh, and the route label's part of it.
  void update();
  void updateRoute();
  // Everything given back in order; the parts stay, for a modal loop may
  // still be running beneath.
  void exitApp();

  engine& eng() const { return eng_; }
  shellWindow& window() { return window_; }
  trayIcon& tray() { return tray_; }
  inputHooks& input() { return input_; }
  systemWatcher& system() { return system_; }

 private:
  void command(WORD id);
  // The speed buttons: saves the stepped speed and shows it, or warns.
  void changeSpeed(int step);
  void alert(std::string_view text) const;
  void saveAndConnect();
  void showCode() const;
  void trayMenu(HWND window) const;

  engine& eng_;
  updateSeam updates_;
  shellWindow window_;
  trayIcon tray_;
  inputHooks input_;
  systemWatcher system_;
  std::string lastStatus_;  // the status text last shown
  std::string lastRoute_;   // the route label's text, written once per change
};

// The owner the callbacks find, or null.
desktopShell* liveShell();

// Publishes `owner` to the callbacks for its own life, then clears the pointer.
class publishedShell {
 public:
  explicit publishedShell(desktopShell& owner);
  ~publishedShell();
  publishedShell(const publishedShell&) = delete;
  publishedShell& operator=(const publishedShell&) = delete;
};

// The single-instance decision up to its outcome; `found` is the running
// copy's window.
struct instanceDecision {
  instanceOutcome outcome;
  HWND found;
};
instanceDecision decideInstance();

// The whole shell: an owner made and published, then run; when it returns,
// the program ends.
void platform(engine& e, injectionQueue& injections, updateSeam updates);

}  // namespace quillmere
