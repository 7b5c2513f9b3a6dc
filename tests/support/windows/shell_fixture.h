// Windows test helpers: an engine with a faked settings writer, a recording
// SendInput, a fresh shell owner per test and its main window made and torn
// down, a closer for message boxes, and a lock on the program's window class
// across test processes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell_windows.h"
#include "support/engine_access.h"
#include "support/event_print.h"
#include "support/held_timers.h"
#include "support/link_drain.h"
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

// A fresh shell owner over a test engine, published to the Win32 callbacks
// for the test, with the injection recorded and raw input answered by the
// test. A test that reaches the owner, or sends it a message, while the
// callbacks would not find it fails: a message dropped for want of an owner
// cannot pass as "nothing happened".
class ownerTest : public testing::Test {
 protected:
  ownerTest();
  ~ownerTest() override;
  desktopShell& owner();
  // A fresh owner in place of the old one, with `calls` as the test has set
  // them and `updates` as the update button's seam.
  void renew(updateSeam updates = {});
  // The callbacks find no owner from here on, until renew().
  void unpublish() { live_.reset(); }
  // Raw input registration answered `granted`, as at start-up.
  void rawInput(bool granted);

  testEngine t;
  shellCalls calls;

 private:
  friend class shellTest;  // tears the window down also where a test unpublished it
  std::unique_ptr<desktopShell> owner_;
  std::optional<publishedShell> live_;
};

// The owner's main window, made by createMainWindow when a test calls open().
class shellTest : public ownerTest {
 protected:
  ~shellTest() override;
  // Makes the window at `dpi` over settings `cfg`; fails the test if it cannot.
  void open(int dpi = 96, const Config& cfg = {});
  // Removes the window, its class, icon, fonts and hooks, and makes the
  // owner anew, so open() can run again.
  void close();
  HWND window() { return owner().window().mainWindow(); }
  // A message to the main window through its procedure.
  LRESULT send(UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT command(WORD id) { return send(WM_COMMAND, id, 0); }
  LRESULT command(windowCommand c) { return command(WORD(c)); }

  mainClassLock classLock_;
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
