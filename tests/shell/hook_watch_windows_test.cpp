// The watch over the low-level hooks: when they count as dropped, how they
// are installed anew, what the refresh lets go, and a real drop behind the
// program's back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/windows/shell_fixture.h"

namespace quillmere {
namespace {

using test_support::drain;

// The system as the hooks' calls and the watcher's see it: a clock, the
// tick of the last input, the hook types that refuse to install, the input
// desktop. Every hook call is written down; handles are numbered 1, 2, 3,
// ... in the order they are made.
struct fakeSystem {
  DWORD now = 0;
  DWORD lastInput = 0;
  bool refuseKeyboard = false;
  bool refuseMouse = false;
  uintptr_t made = 0;
  std::vector<std::string> calls;
  std::optional<std::wstring> inputDesktop;
};
fakeSystem sys;

HHOOK WINAPI fakeSet(int type, HOOKPROC proc, HINSTANCE module, DWORD thread) {
  EXPECT_EQ(proc, type == WH_KEYBOARD_LL ? keyHook : mouseProc);
  EXPECT_EQ(module, GetModuleHandleW(nullptr));
  EXPECT_EQ(thread, 0u);
  const std::string call = "set " + std::to_string(type);
  if ((type == WH_KEYBOARD_LL && sys.refuseKeyboard) || (type == WH_MOUSE_LL && sys.refuseMouse)) {
    sys.calls.push_back(call + " refused");
    return nullptr;
  }
  sys.calls.push_back(call + " = " + std::to_string(++sys.made));
  return reinterpret_cast<HHOOK>(sys.made);
}
BOOL WINAPI fakeUnhook(HHOOK hook) {
  sys.calls.push_back("unhook " + std::to_string(reinterpret_cast<uintptr_t>(hook)));
  return TRUE;
}
DWORD WINAPI fakeTick() { return sys.now; }
BOOL WINAPI fakeLastInput(PLASTINPUTINFO info) {
  EXPECT_EQ(info->cbSize, sizeof(LASTINPUTINFO));
  info->dwTime = sys.lastInput;
  return TRUE;
}
std::optional<std::wstring> fakeInputDesktop() { return sys.inputDesktop; }

using hookCalls = std::vector<std::string>;
// Both hooks made anew after handles `keyboard` and `mouse`, each new one in
// place before its old one goes.
hookCalls reinstalled(int keyboard, int mouse, int first) {
  return {"set 13 = " + std::to_string(first), "unhook " + std::to_string(keyboard),
          "set 14 = " + std::to_string(first + 1), "unhook " + std::to_string(mouse)};
}

// A fresh owner whose hooks are fake: keyboard 1 and mouse 2 once installed.
class HookWatch : public test_support::ownerTest {
 protected:
  HookWatch() {
    sys = {};
    calls.input.setHook = fakeSet;
    calls.input.unhook = fakeUnhook;
    calls.input.tick = fakeTick;
    renew();
  }
  inputHooks& hooks() { return owner().input(); }
  void installAt(DWORD at) {
    sys.now = at;
    EXPECT_EQ(hooks().install(GetModuleHandleW(nullptr)), !sys.refuseKeyboard && !sys.refuseMouse);
    sys.calls.clear();
  }
  // The refresh at `at` with the system's last input, and the calls it made.
  hookCalls refreshAt(DWORD at) {
    sys.now = at;
    sys.calls.clear();
    hooks().refresh(sys.lastInput);
    return sys.calls;
  }
};

// The hooks last ran (here: were installed) at `ran`; the system last saw
// input at `input`; the refresh comes 320 ms later. Ticks are 32-bit and
// wrap after 49.7 days.
TEST_F(HookWatch, CountsTheHooksDroppedWhenTheyMissedTheSystemsInputForOverASecond) {
  const struct {
    const char* name;
    DWORD ran, input;
    bool dropped;
  } rows[] = {
      {"stale by 0.9 s", 100000, 100900, false},
      {"stale by exactly 1 s", 100000, 101000, false},
      {"stale by 1.1 s", 100000, 101100, true},
      {"ran 1 ms after the last input", 100001, 100000, false},
      {"input before the install, long ago", 100000, 20000, false},
      {"the wrap in between, 0.7 s", 0xFFFFFE00, 0x00000100, false},
      {"the wrap in between, 1.5 s", 0xFFFFFC00, 0x00000200, true},
      {"ran after the wrap, the input before it", 0x00000010, 0xFFFFFFF0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    renew();
    sys = {};
    installAt(r.ran);
    sys.lastInput = r.input;
    EXPECT_EQ(refreshAt(r.input + 320), r.dropped ? reinstalled(1, 2, 3) : hookCalls{});
    if (r.dropped) {
      EXPECT_EQ(hooks().keyboardHookHandle(), reinterpret_cast<HHOOK>(3));
      EXPECT_EQ(hooks().mouseHookHandle(), reinterpret_cast<HHOOK>(4));
      EXPECT_EQ(hooks().seen(), r.input + 320);  // the new hooks are fresh
    }
  }
}

// Input the hooks never get (to an elevated window) keeps them stale: they
// are made anew once, then not again for 5 s.
TEST_F(HookWatch, ReinstallsAtMostOnceEveryFiveSeconds) {
  const DWORD t = 200000;
  installAt(t);
  sys.lastInput = t + 1500;
  EXPECT_EQ(refreshAt(t + 1600), reinstalled(1, 2, 3));
  sys.lastInput = t + 3100;
  EXPECT_EQ(refreshAt(t + 3200), hookCalls{});
  sys.lastInput = t + 6500;
  EXPECT_EQ(refreshAt(t + 1600 + 4999), hookCalls{});
  EXPECT_EQ(refreshAt(t + 1600 + 5000), reinstalled(3, 4, 5));
}

// While the input is elsewhere the hooks see nothing: every look that finds
// it away, and the return, count as the hooks running, and the watch goes
// on from the return. The watcher looks first at every refresh.
TEST_F(HookWatch, TheInputAwayAndJustBackCountsAsFresh) {
  const DWORD t = 300000;
  installAt(t);
  sys.now = t + 100;
  hooks().inputAway();
  sys.lastInput = t + 3000;  // typed on the lock screen
  sys.now = t + 3100;
  hooks().inputAway();
  EXPECT_EQ(refreshAt(t + 3100), hookCalls{});
  sys.now = t + 3200;
  hooks().inputHere();
  EXPECT_EQ(refreshAt(t + 3300), hookCalls{});
  sys.now = t + 3400;
  hooks().inputHere();  // here again: the watch goes on from the return
  sys.lastInput = t + 4300;
  EXPECT_EQ(refreshAt(t + 4400), reinstalled(1, 2, 3));
}

// A hook whose install failed is tried again on every refresh, however
// fresh the other hook keeps the watch and however soon after a reinstall;
// the failed one keeps its old handle until a new one takes.
TEST_F(HookWatch, AMissingHookIsTriedAgainOnEveryRefresh) {
  const DWORD t = 400000;
  {
    SCOPED_TRACE("at the start");
    sys.refuseMouse = true;
    installAt(t);
    EXPECT_EQ(hooks().keyboardHookHandle(), reinterpret_cast<HHOOK>(1));
    EXPECT_EQ(hooks().mouseHookHandle(), nullptr);
    EXPECT_EQ(refreshAt(t + 320), hookCalls{"set 14 refused"});
    sys.refuseMouse = false;
    EXPECT_EQ(refreshAt(t + 640), hookCalls{"set 14 = 2"});
    EXPECT_EQ(refreshAt(t + 960), hookCalls{});
  }
  {
    SCOPED_TRACE("at a reinstall");
    sys.lastInput = t + 2000;
    sys.refuseMouse = true;
    EXPECT_EQ(refreshAt(t + 2100), (hookCalls{"set 13 = 3", "unhook 1", "set 14 refused"}));
    EXPECT_EQ(hooks().mouseHookHandle(), reinterpret_cast<HHOOK>(2));  // the failed install kept it
    EXPECT_EQ(refreshAt(t + 2420), hookCalls{"set 14 refused"});
    sys.refuseMouse = false;
    EXPECT_EQ(refreshAt(t + 2740), (hookCalls{"set 14 = 4", "unhook 2"}));
    EXPECT_EQ(hooks().mouseHookHandle(), reinterpret_cast<HHOOK>(4));
    EXPECT_EQ(refreshAt(t + 3060), hookCalls{});
  }
  {
    SCOPED_TRACE("the keyboard's");
    renew();
    sys.refuseKeyboard = true;
    installAt(t + 4000);
    EXPECT_EQ(hooks().keyboardHookHandle(), nullptr);
    sys.refuseKeyboard = false;
    EXPECT_EQ(refreshAt(t + 4320), hookCalls{"set 13 = 6"});
  }
}

// The exit's unhook leaves nothing to watch: a refresh after it installs
// nothing, however stale or missing the hooks were.
TEST_F(HookWatch, UnhookRemovesWhatIsInstalledAndEndsTheWatch) {
  sys.refuseMouse = true;
  installAt(500000);
  hooks().unhook();
  EXPECT_EQ(sys.calls, hookCalls{"unhook 1"});
  EXPECT_EQ(hooks().keyboardHookHandle(), nullptr);
  sys.lastInput = 502000;
  EXPECT_EQ(refreshAt(502100), hookCalls{});
}

// ---- Through the owner's refresh ---------------------------------------------------------

// The owner's window with fake hooks over the fake system, installed at
// `start` with the input here.
class WatchedShell : public test_support::shellTest {
 protected:
  WatchedShell() {
    sys = {};
    sys.inputDesktop = ownDesktopName();
    calls.input.setHook = fakeSet;
    calls.input.unhook = fakeUnhook;
    calls.input.tick = fakeTick;
    calls.system.lastInput = fakeLastInput;
    calls.system.inputDesktop = fakeInputDesktop;
    renew();
    open();
    sys.now = start;
    EXPECT_TRUE(owner().input().install(GetModuleHandleW(nullptr)));
    sys.calls.clear();
  }
  // The 320 ms refresh at `at`, and the hook calls it made.
  hookCalls tickAt(DWORD at) {
    sys.now = at;
    sys.calls.clear();
    send(WM_TIMER, 1, 0);
    return sys.calls;
  }
  static constexpr DWORD start = 600000;
};

// The hooks' clock is the system's at the call: the record's time, which
// whoever called SendInput chose, is not looked at, and the procedures note
// it before anything else, for input that they pass on untouched too.
TEST_F(WatchedShell, TheHooksRunNowWhateverTheRecordsTimeSays) {
  const struct {
    const char* name;
    bool keyboard;
    int code;
    DWORD flags;
  } rows[] = {
      {"a key", true, HC_ACTION, 0},
      {"an injected key", true, HC_ACTION, LLKHF_INJECTED},
      {"another hook code", true, 3, 0},
      {"a wheel", false, HC_ACTION, 0},
      {"an injected wheel", false, HC_ACTION, LLMHF_INJECTED},
  };
  DWORD at = start;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    at += 3000;
    sys.now = sys.lastInput = at;
    if (r.keyboard) {
      KBDLLHOOKSTRUCT key{0x41, 0x1E, r.flags, start, 0};
      keyHook(r.code, WM_KEYDOWN, reinterpret_cast<LPARAM>(&key));
    } else {
      MSLLHOOKSTRUCT wheel{{0, 0}, DWORD(120) << 16, r.flags, start, 0};
      mouseProc(r.code, WM_MOUSEWHEEL, reinterpret_cast<LPARAM>(&wheel));
    }
    EXPECT_EQ(owner().input().seen(), at);
    EXPECT_EQ(tickAt(at + 320), hookCalls{});
  }
}

// Hooks found dropped while sending: the Mac gets the release of what it
// was forwarded and still holds, nothing more, and control stays with it;
// a second trip within 5 s lets go of nothing and installs nothing.
TEST_F(WatchedShell, DroppedHooksWhileSendingReleaseOnTheMacAndKeepControl) {
  auto l = t.connect();
  t.e.action(false);
  EXPECT_TRUE(t.e.capture({kindKey, 0x41, 1}));
  EXPECT_TRUE(t.e.capture({kindButton, 0, 1}));
  drain(*l);
  sys.lastInput = start + 1500;
  EXPECT_EQ(tickAt(start + 1600), reinstalled(1, 2, 3));
  EXPECT_EQ(drain(*l), (std::vector<Event>{{kindKey, 0x41, 0}, {kindButton, 0, 0}}));
  EXPECT_TRUE(t.access().sending());
  EXPECT_EQ(t.access().peer(), l);
  EXPECT_TRUE(t.e.capture({kindKey, 0x42, 1}));
  drain(*l);
  sys.lastInput = start + 3500;
  EXPECT_EQ(tickAt(start + 3600), hookCalls{});
  EXPECT_TRUE(drain(*l).empty());
}

// Each way the input goes away, a refresh while it is still away, then its
// return at a refresh: what the system saw meanwhile is no sign of a drop.
TEST_F(WatchedShell, TheInputAwayAndJustBackIsFresh) {
  const std::wstring own = ownDesktopName();
  const struct {
    const char* name;
    const wchar_t* desktop;  // where the input is while away
    void (*away)(HWND window);
  } rows[] = {
      {"the secure desktop", L"Winlogon", [](HWND w) { SendMessageW(w, WM_TIMER, 1, 0); }},
      {"another desktop", L"Desk-2",
       [](HWND) { desktopSwitched(nullptr, EVENT_SYSTEM_DESKTOPSWITCH, nullptr, 0, 0, 0, 0); }},
      {"a lock", L"Winlogon", [](HWND w) { SendMessageW(w, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1); }},
      {"sleep", L"Winlogon", [](HWND w) { SendMessageW(w, WM_POWERBROADCAST, PBT_APMSUSPEND, 0); }},
  };
  DWORD at = start;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sys.now = at += 10000;
    sys.inputDesktop = r.desktop;
    r.away(owner().window().mainWindow());
    sys.lastInput = at + 2000;
    EXPECT_EQ(tickAt(at + 2100), hookCalls{});
    sys.lastInput = at + 4000;
    sys.inputDesktop = own;
    EXPECT_EQ(tickAt(at + 4100), hookCalls{});
  }
}

// ---- A real drop -------------------------------------------------------------------------

// Pumps this thread's messages, and with them the calls of its hooks, until
// `done` says so; false when 5 s went by first.
template <class F>
bool pumpUntil(F done) {
  const DWORD from = GetTickCount();
  while (!done()) {
    if (GetTickCount() - from > 5000) return false;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

void sendKey(WORD vk, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  ASSERT_EQ(SendInput(1, &in, sizeof(in)), 1u);
}

void sendMoveTo(int x, int y) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = (x * 65536 + 32768) / GetSystemMetrics(SM_CXSCREEN);
  in.mi.dy = (y * 65536 + 32768) / GetSystemMetrics(SM_CYSCREEN);
  in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  ASSERT_EQ(SendInput(1, &in, sizeof(in)), 1u);
}

class RealDrop : public test_support::shellTest {};

// The program's own hooks are removed behind its back, as Windows removes a
// hook that keeps missing its timeout (which Wine never does). Input goes
// on without them; the next refresh lets go on the Mac and installs them
// anew, and they run again: injected input while sending is passed on.
TEST_F(RealDrop, HooksRemovedBehindTheProgramsBackAreInstalledAnewAndRunAgain) {
  open();
  inputHooks& hooks = owner().input();
  ASSERT_TRUE(hooks.install(GetModuleHandleW(nullptr)));
  auto l = t.connect();
  t.e.action(false);
  EXPECT_TRUE(t.e.capture({kindKey, 0x41, 1}));
  drain(*l);
  const DWORD installed = hooks.seen();
  ASSERT_TRUE(UnhookWindowsHookEx(hooks.keyboardHookHandle()));
  ASSERT_TRUE(UnhookWindowsHookEx(hooks.mouseHookHandle()));

  ASSERT_TRUE(pumpUntil([&] { return GetTickCount() - installed > 1100; }));
  sendKey(VK_F24, true);
  sendKey(VK_F24, false);
  LASTINPUTINFO last{sizeof(last), 0};
  ASSERT_TRUE(pumpUntil([&] { return GetLastInputInfo(&last) && int32_t(last.dwTime - installed) > 1000; }))
      << "the system's idle clock did not follow SendInput";
  EXPECT_EQ(hooks.seen(), installed);  // no hook of the program saw it

  send(WM_TIMER, 1, 0);
  EXPECT_EQ(drain(*l), (std::vector<Event>{{kindKey, 0x41, 0}}));
  EXPECT_TRUE(t.access().sending());

  for (bool keyboard : {true, false}) {
    SCOPED_TRACE(keyboard ? "the keyboard hook" : "the mouse hook");
    const DWORD before = hooks.seen();
    ASSERT_TRUE(pumpUntil([&] { return GetTickCount() != before; }));
    if (keyboard) sendKey(VK_F24, true);
    else sendMoveTo(300, 200);
    EXPECT_TRUE(pumpUntil([&] { return hooks.seen() != before; })) << "it did not run again";
    if (keyboard) {
      EXPECT_TRUE(pumpUntil([] { return (GetAsyncKeyState(VK_F24) & 0x8000) != 0; })) << "the key was withheld";
      sendKey(VK_F24, false);
      EXPECT_TRUE(pumpUntil([] { return (GetAsyncKeyState(VK_F24) & 0x8000) == 0; }));
    } else {
      POINT at{};
      EXPECT_TRUE(pumpUntil([&] { return GetCursorPos(&at) && at.x == 300 && at.y == 200; }))
          << "the move was withheld";
    }
  }
  EXPECT_TRUE(t.access().sending());
}

}  // namespace
}  // namespace quillmere
