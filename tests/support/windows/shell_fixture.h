// Windows test helpers: an engine with a faked settings writer, a recording
// SendInput, the program's main window made and torn down per test, a closer
// for message boxes, and a lock on the program's window class across test
// processes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell_windows.h"
#include "support/engine_access.h"
#include "support/event_print.h"
#include "support/held_timers.h"
#include "support/windows/recorded_input.h"

namespace quillmere::test_support {

// keepSent that also checks the shape of each call: one 40-byte record.
UINT WINAPI recordSend(UINT count, LPINPUT inputs, int size);

// An engine whose emit feeds its own injection queue (waking the main window),
// whose settings writer records what it is given and whose timers never fire.
struct testEngine {
  // On a clock that stands still, so that no event turns stale however slow
  // the test runs.
  injectionQueue injections{[] { return timePoint{}; }};
  std::vector<Config> saves;
  result<> saveResult;
  heldTimers timer;
  engine e;
  testEngine();
  // The engine on and a fresh link that closes nothing accepted, as the
  // connection manager accepts one after a successful pairing.
  std::shared_ptr<link> connect();
  // Where control is, reached as the user and the Mac move it.
  enum class control { local, sending, receiving };
  // From wherever control is: Ctrl+Alt+Esc brings it here, then F8 takes
  // the Mac over, or the Mac's take-over hands its input here. What the
  // hand-offs queue on the link is thrown away.
  void moveControl(control to);
  // Everything queued on the link so far, in order, taken off it.
  static std::vector<Event> frames(link& l);
  // The engine lock held until the end of the full expression.
  engineAccess access() { return engineAccess(e); }
};

// Holds the program's window class for this process: test programs run side
// by side under one Wine server, and FindWindowW sees every process's windows.
class mainClassLock {
 public:
  mainClassLock();
  ~mainClassLock();
  mainClassLock(const mainClassLock&) = delete;
  mainClassLock& operator=(const mainClassLock&) = delete;

 private:
  HANDLE mutex_;
};

// The shell state reset around a test engine, the injection recorded, and
// the main window made by createMainWindow when a test calls open().
class shellTest : public testing::Test {
 protected:
  shellTest();
  ~shellTest() override;
  // Makes the window at `dpi` over settings `cfg`; fails the test if it cannot.
  void open(int dpi = 96, const Config& cfg = {});
  // Removes the window, its class, icon, fonts and hooks, so open() can run again.
  void close();
  HWND window() const { return shell.mainWindow.load(); }
  LRESULT command(WORD id) { return SendMessageW(window(), WM_COMMAND, id, 0); }
  LRESULT command(windowCommand c) { return command(WORD(c)); }

  mainClassLock classLock_;
  testEngine t;
};

// Waits on its own thread for the next message box captioned "Quillmere",
// keeps its text and presses OK.
class boxCloser {
 public:
  boxCloser();
  ~boxCloser();
  // The box's text once it has been closed; empty when none came in 10 s.
  std::string text();

 private:
  std::thread thread_;
  std::string text_;
};

}  // namespace quillmere::test_support
