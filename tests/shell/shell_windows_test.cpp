// The main window as the program makes it: sizes at each DPI, the control
// table, the tray tip, the status refresh, the commands and the exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pointer/pointer_windows.h"
#include "platform/utf16_windows.h"
#include "support/windows/shell_fixture.h"

namespace quillmere {
namespace {

using test_support::drain;
using test_support::engineAccess;
using test_support::sent;

SIZE sizeOf(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return {r.right - r.left, r.bottom - r.top};
}

LONG fontHeight(HFONT font) {
  LOGFONTW f{};
  GetObjectW(font, sizeof(f), &f);
  return f.lfHeight;
}

class Shell : public test_support::shellTest {
 protected:
  std::wstring tip() { return owner().tray().tray().szTip; }
};

TEST_F(Shell, ScalesWithTheSystemDpi) {
  const struct {
    int dpi;
    LONG w, h, normal, bold;
  } cases[] = {
      {96, 524, 494, -15, -21},
      {120, 655, 618, -19, -26},
      {144, 786, 741, -23, -32},
  };
  for (auto c : cases) {
    owner().window().useDpi(c.dpi);
    EXPECT_EQ(owner().window().scale(524), c.w);
    EXPECT_EQ(owner().window().scale(494), c.h);
    open(c.dpi);
    SIZE s = sizeOf(window());
    EXPECT_EQ(s.cx, c.w) << c.dpi;
    EXPECT_EQ(s.cy, c.h) << c.dpi;
    EXPECT_EQ(fontHeight(owner().window().normalFont()), c.normal) << c.dpi;
    EXPECT_EQ(fontHeight(owner().window().boldFont()), c.bold) << c.dpi;
    LOGFONTW f{};
    GetObjectW(owner().window().boldFont(), sizeof(f), &f);
    EXPECT_EQ(f.lfWeight, 600);
    EXPECT_STREQ(f.lfFaceName, L"Microsoft YaHei UI");
    close();
  }
}

TEST_F(Shell, TheMainWindowCanMinimiseButNotResize) {
  open();
  LONG style = GetWindowLongW(window(), GWL_STYLE);
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX), WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  EXPECT_FALSE(IsWindowVisible(window()));
  EXPECT_EQ(get(window()), windowTitle);
  wchar_t cls[64] = {};
  GetClassNameW(window(), cls, 64);
  EXPECT_EQ(std::wstring(cls), wideClass);
  EXPECT_EQ(GetClassLongPtrW(window(), GCLP_HBRBACKGROUND), ULONG_PTR(COLOR_BTNFACE + 1));
}

struct controlRow {
  const wchar_t* cls;
  const char* text;
  int id, x, y, w, h;
  DWORD style;
  bool bold;
};

TEST_F(Shell, MakesTheNineteenControlsInTableOrder) {
  open(96, Config{.Host = " 192.168.1.20", .Secret = "1234567", .PointerSpeed = 250});
  const controlRow rows[] = {
      {L"Static", "正在启动…", 0, 24, 20, 458, 36, 0, true},
      {L"Static", "跨屏方向在 Mac 上设置。按 F8 也可手动切换。", 0, 24, 64, 465, 26, 0, false},
      {L"Static", "Mac 局域网地址", 0, 24, 113, 152, 26, 0, false},
      {L"Edit", " 192.168.1.20", 201, 179, 108, 300, 30, 0x00810080, false},
      {L"Static", "6 位数字配对码", 0, 24, 159, 150, 26, 0, false},
      {L"Edit", "1234567", 202, 179, 154, 300, 30, 0x008120A0, false},
      {L"Button", "显示配对码", 106, 179, 192, 140, 30, 0x00010003, false},
      {L"Button", "保存并连接", 101, 345, 190, 134, 34, 0x00010000, false},
      {L"Button", "控制 Mac   F8", 102, 24, 252, 174, 34, 0x00010000, false},
      {L"Button", "返回本机", 103, 211, 252, 123, 34, 0x00010000, false},
      {L"Button", "退出", 104, 347, 252, 132, 34, 0x00010000, false},
      {L"Static", "Mac 指针速度", 0, 24, 310, 146, 25, 0, false},
      {L"Button", "\u2212", 107, 179, 303, 48, 34, 0x00010000, false},
      {L"Static", "60%", 0, 233, 310, 72, 25, 0x00000001, false},
      {L"Button", "\uFF0B", 108, 311, 303, 48, 34, 0x00010000, false},
      {L"Static", "", 0, 380, 310, 106, 25, 0, false},
      {L"Static", "紧急返回本机    Ctrl + Alt + Esc", 0, 24, 357, 310, 24, 0, false},
      {L"Button", "检查更新", 109, 347, 350, 132, 34, 0x00010000, false},
      {L"Static", "关闭窗口后继续运行，点击系统托盘图标重新打开。", 0, 24, 393, 470, 27, 0, false},
  };
  HWND c = GetWindow(window(), GW_CHILD);
  for (const controlRow& row : rows) {
    ASSERT_NE(c, nullptr) << row.text;
    wchar_t cls[32] = {};
    GetClassNameW(c, cls, 32);
    EXPECT_EQ(_wcsicmp(cls, row.cls), 0) << row.text;
    EXPECT_EQ(get(c), row.text);
    EXPECT_EQ(GetDlgCtrlID(c), row.id) << row.text;
    RECT r{};
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, window(), reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, row.x) << row.text;
    EXPECT_EQ(r.top, row.y) << row.text;
    EXPECT_EQ(r.right - r.left, row.w) << row.text;
    EXPECT_EQ(r.bottom - r.top, row.h) << row.text;
    DWORD style = DWORD(GetWindowLongW(c, GWL_STYLE));
    DWORD want = row.style | WS_CHILD | WS_VISIBLE;
    // An edit control takes WS_BORDER out of its style and draws the border itself.
    if (_wcsicmp(row.cls, L"Edit") == 0) want &= ~DWORD(WS_BORDER);
    EXPECT_EQ(style & want, want) << row.text;
    // Tab order: exactly the rows that ask for a tab stop have one.
    EXPECT_EQ(style & WS_TABSTOP, row.style & WS_TABSTOP) << row.text;
    auto font = reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0));
    EXPECT_EQ(font, row.bold ? owner().window().boldFont() : owner().window().normalFont()) << row.text;
    c = GetWindow(c, GW_HWNDNEXT);
  }
  EXPECT_EQ(c, nullptr) << "more than 19 controls";
  EXPECT_EQ(SendMessageW(owner().window().codeField(), EM_GETLIMITTEXT, 0, 0), 6);
  EXPECT_EQ(GetDlgItem(window(), 102), owner().window().controlButton());
  EXPECT_EQ(GetDlgItem(window(), 109), owner().window().updateButton());
}

TEST_F(Shell, SpeedLabelShowsTheSpeedInForce) {
  const struct {
    int64_t stored;
    const char* shown;
  } cases[] = {{0, "60%"}, {5, "60%"}, {250, "60%"}, {10, "10%"}, {200, "200%"}, {75, "75%"}};
  for (auto c : cases) {
    open(96, Config{.Host = {}, .Secret = {}, .PointerSpeed = c.stored});
    EXPECT_EQ(get(owner().window().speedLabel()), c.shown) << c.stored;
    close();
  }
}

TEST_F(Shell, TrayIconRecord) {
  open();
  EXPECT_EQ(owner().tray().tray().cbSize, 976u);
  EXPECT_EQ(owner().tray().tray().hWnd, window());
  EXPECT_EQ(owner().tray().tray().uID, 1u);
  EXPECT_EQ(owner().tray().tray().uFlags, 7u);
  EXPECT_EQ(owner().tray().tray().uCallbackMessage, 0x8002u);
  EXPECT_NE(owner().tray().tray().hIcon, nullptr);
  EXPECT_EQ(tip(), L"");
}

TEST_F(Shell, TooltipIsPrefixedAndCutAt127Units) {
  open();
  const std::wstring prefix = L"Quillmere  \u00B7  ";
  ASSERT_EQ(prefix.size(), 14u);
  const struct {
    std::string status;
    std::wstring want;
  } cases[] = {
      {"等待另一台电脑连接", prefix + L"等待另一台电脑连接"},
      {std::string(113, 'x'), prefix + std::wstring(113, L'x')},
      {std::string(114, 'x'), prefix + std::wstring(113, L'x')},
      {std::string(300, 'y'), prefix + std::wstring(113, L'y')},
      {"", prefix},
      // A shorter tip after a longer one leaves nothing of the longer behind.
      {"短", prefix + L"短"},
  };
  for (const auto& c : cases) {
    owner().tray().tooltip(c.status);
    EXPECT_EQ(tip(), c.want) << c.status;
    EXPECT_EQ(owner().tray().tray().szTip[127], L'\0');
    for (size_t i = c.want.size(); i < 128; ++i) ASSERT_EQ(owner().tray().tray().szTip[i], L'\0') << c.status;
  }
}

// ---- Status refresh -----------------------------------------------------------------------

enum class state { notReady, connected, sending, receiving };

// From a fresh engine or one turned off, as the user and the Mac get there.
void enter(test_support::testEngine& t, state s) {
  using control = test_support::testEngine::control;
  if (s == state::notReady) return;
  t.connect();
  if (s == state::sending) t.moveControl(control::sending);
  if (s == state::receiving) t.moveControl(control::receiving);
}

TEST_F(Shell, ControlButtonFollowsTheMode) {
  const struct {
    state s;
    const char* status;
    const char* caption;
    bool enabled;
  } cases[] = {
      {state::notReady, "请先启用键鼠权限", "控制 Mac   F8", false},
      {state::connected, "已连接 · 仅 F8，请更新Mac端", "控制 Mac   F8", true},
      {state::sending, "正在控制 Mac", "切回 Windows   F8", true},
      {state::receiving, "正在接收 Mac 的输入", "控制 Mac   F8", true},
  };
  for (auto c : cases) {
    open();
    enter(t, c.s);
    owner().update();
    EXPECT_EQ(get(owner().window().statusLabel()), c.status);
    EXPECT_EQ(get(owner().window().controlButton()), c.caption) << c.status;
    EXPECT_EQ(IsWindowEnabled(owner().window().controlButton()) != 0, c.enabled) << c.status;
    EXPECT_EQ(tip(), wide(std::string("Quillmere  ·  ") + c.status));
    t.e.enable(false);  // off, as at exit: the link given up
    close();
  }
}

TEST_F(Shell, RefreshRewritesOnlyWhenTheStatusTextChanges) {
  open();
  t.e.enable(true);
  {
    engineAccess a(t.e);
    a.setStatus("正在控制 Mac");  // the stored line, no peer: mode 0
  }
  owner().update();
  EXPECT_EQ(get(owner().window().controlButton()), "控制 Mac   F8");
  EXPECT_FALSE(IsWindowEnabled(owner().window().controlButton()));

  // Same text, now from sending (mode 2): nothing is rewritten.
  set(owner().window().statusLabel(), "marker");
  owner().tray().tooltip("marker");
  enter(t, state::sending);
  owner().update();
  EXPECT_EQ(get(owner().window().statusLabel()), "marker");
  EXPECT_EQ(tip(), L"Quillmere  \u00B7  marker");
  EXPECT_EQ(get(owner().window().controlButton()), "控制 Mac   F8");
  EXPECT_FALSE(IsWindowEnabled(owner().window().controlButton()));
  // The engine still hears the screen size.
  engineAccess a(t.e);
  EXPECT_EQ(a.edge().local.w, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(a.edge().local.h, GetSystemMetrics(SM_CYSCREEN));
}

TEST_F(Shell, EveryCommandButExitRefreshes) {
  // Each from a fresh owner, which has shown no status yet; the high word
  // (the notification code) is not looked at.
  for (WPARAM id : {WPARAM(201), WPARAM(202), WPARAM(110), WPARAM(0), WPARAM(windowCommand::cmdRestore),
                    MAKEWPARAM(201, EN_CHANGE)}) {
    open();
    set(owner().window().statusLabel(), "stale");
    EXPECT_EQ(send(WM_COMMAND, id, 0), 0);
    EXPECT_EQ(get(owner().window().statusLabel()), "请先启用键鼠权限") << id;
    close();
  }
}

// Counts the texts written to a control.
struct textWrites {
  static inline int count = 0;
  static inline WNDPROC original = nullptr;
  static LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_SETTEXT) ++count;
    return CallWindowProcW(original, w, m, wp, lp);
  }
  explicit textWrites(HWND w) {
    count = 0;
    original = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
  }
};

TEST_F(Shell, RouteLabelIsWrittenOncePerChange) {
  open();
  rawInput(true);
  textWrites writes(owner().window().routeLabel());
  owner().update();
  owner().update();
  EXPECT_EQ(get(owner().window().routeLabel()), "自动选择");
  EXPECT_EQ(writes.count, 1);
  {
    engineAccess a(t.e);
    a.setPointer({.mode = sourceRaw});
  }
  owner().update();
  owner().update();
  EXPECT_EQ(get(owner().window().routeLabel()), "原始位移");
  {
    engineAccess a(t.e);
    a.setPointer({.mode = sourceCompat});
  }
  owner().updateRoute();
  EXPECT_EQ(get(owner().window().routeLabel()), "兼容模式");
  EXPECT_EQ(writes.count, 3);
}

// ---- Commands ---------------------------------------------------------------------------------

TEST_F(Shell, SaveAndConnectTrimsHostAndCode) {
  open(96, Config{.Layout = 2, .Host = "127.0.0.9", .Secret = {}, .Swap = true, .PointerSpeed = 90});
  set(owner().window().hostField(), " \t127.0.0.1  ");
  set(owner().window().codeField(), "\u3000123456 ");
  command(windowCommand::cmdConnect);
  ASSERT_EQ(t.saves.size(), 1u);
  EXPECT_EQ(t.saves[0], (Config{.Layout = 2, .Host = "127.0.0.1", .Secret = "123456", .Swap = true,
                                .PointerSpeed = 90}));
  EXPECT_EQ(get(owner().window().codeField()), "123456");
  EXPECT_EQ(get(owner().window().hostField()), " \t127.0.0.1  ");
  EXPECT_EQ(get(owner().window().statusLabel()), "请先启用键鼠权限");  // refreshed after the command
  engineAccess a(t.e);
  EXPECT_EQ(a.settings().Host, "127.0.0.1");
  EXPECT_EQ(a.status(), "正在等待连接…");
}

TEST_F(Shell, SaveAndConnectShowsTheErrorAndKeepsTheFields) {
  const struct {
    const char* host;
    const char* code;
    bool saveFails;
    const char* shown;
  } cases[] = {
      {"8.8.8.8", "123456", false, "请填写 Mac 的局域网 IPv4 地址和 6 位数字配对码"},
      {"127.0.0.1", "12345", false, "请填写 Mac 的局域网 IPv4 地址和 6 位数字配对码"},
      {"127.0.0.1", " 123456", true, "disk full"},
  };
  for (auto c : cases) {
    open(96, Config{.Host = "127.0.0.2", .Secret = "654321"});
    t.saveResult = c.saveFails ? result<>(fail("disk full")) : result<>();
    set(owner().window().hostField(), c.host);
    set(owner().window().codeField(), c.code);
    test_support::boxCloser box;
    command(windowCommand::cmdConnect);
    EXPECT_EQ(box.text(), c.shown);
    EXPECT_EQ(get(owner().window().hostField()), c.host);
    EXPECT_EQ(get(owner().window().codeField()), c.code);
    {
      engineAccess a(t.e);
      EXPECT_EQ(a.settings().Secret, "654321");
    }
    close();
  }
}

TEST_F(Shell, ShowCodeSwitchesThePasswordCharacter) {
  open(96, Config{.Host = {}, .Secret = "123456"});
  const struct {
    WPARAM check;
    LRESULT want;
  } cases[] = {{BST_CHECKED, 0}, {BST_UNCHECKED, 0x25CF}, {BST_CHECKED, 0}};
  for (auto c : cases) {
    SendMessageW(owner().window().showCodeBox(), BM_SETCHECK, c.check, 0);
    command(windowCommand::cmdShowCode);
    EXPECT_EQ(SendMessageW(owner().window().codeField(), EM_GETPASSWORDCHAR, 0, 0), c.want) << c.check;
  }
}

TEST_F(Shell, SpeedButtonsSaveAndShow) {
  open(96, Config{.Host = {}, .Secret = {}, .PointerSpeed = 250});
  command(windowCommand::cmdFaster);
  EXPECT_EQ(get(owner().window().speedLabel()), "70%");
  command(windowCommand::cmdSlower);
  command(windowCommand::cmdSlower);
  EXPECT_EQ(get(owner().window().speedLabel()), "50%");
  ASSERT_EQ(t.saves.size(), 3u);
  EXPECT_EQ(t.saves[0].PointerSpeed, 70);
  EXPECT_EQ(t.saves[2].PointerSpeed, 50);
}

TEST_F(Shell, SpeedSaveFailureWarnsAndChangesNothing) {
  open(96, Config{.Host = {}, .Secret = {}, .PointerSpeed = 100});
  t.saveResult = fail("read-only");
  test_support::boxCloser box;
  command(windowCommand::cmdFaster);
  EXPECT_EQ(box.text(), "无法保存指针速度，请检查配置目录。");
  EXPECT_EQ(get(owner().window().speedLabel()), "100%");
  engineAccess a(t.e);
  EXPECT_EQ(a.settings().PointerSpeed, 100);
}

TEST_F(Shell, UpdateButtonGoesThroughItsSeam) {
  int checks = 0, polls = 0;
  renew({[&] { ++checks; }, [&] { ++polls; }});
  open();
  command(windowCommand::cmdCheckUpdate);
  send(WM_TIMER, 1, 0);
  send(WM_TIMER, 7, 0);  // the timer id is not looked at
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(polls, 2);
  // Without the update dialogs both do nothing.
  close();
  open();
  command(windowCommand::cmdCheckUpdate);
  send(WM_TIMER, 1, 0);
}

TEST_F(Shell, CloseHidesAndTheTrayIconShows) {
  open();
  owner().window().show();
  EXPECT_TRUE(IsWindowVisible(window()));
  EXPECT_EQ(send(WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsWindow(window()));
  EXPECT_FALSE(IsWindowVisible(window()));
  const struct {
    LPARAM mouse;
    bool shows;
  } cases[] = {{WM_MOUSEMOVE, false}, {WM_LBUTTONDOWN, false}, {WM_LBUTTONUP, true}, {WM_LBUTTONDBLCLK, true}};
  for (auto c : cases) {
    ShowWindow(window(), SW_HIDE);
    EXPECT_EQ(send(trayMessage, 1, c.mouse), 0);
    EXPECT_EQ(IsWindowVisible(window()) != 0, c.shows) << c.mouse;
  }
  command(windowCommand::cmdShow);
  EXPECT_TRUE(IsWindowVisible(window()));
}

// ---- The whole start and exit ----------------------------------------------------------

TEST_F(Shell, StartRunsUntilTheExitCommand) {
  {
    engineAccess a(t.e);
    Config c = a.settings();
    c.Host = "127.0.0.1";
    a.setSettings(c);
  }
  // The first timer tick looks around from the UI thread, through the owner
  // platform made and published, then asks to exit.
  struct {
    int ticks = 0;
    const desktopShell* running = nullptr;
    HWND window = nullptr;
    bool visible = false, hooked = false, raw = false;
    std::string status, host, tip;
  } at;
  updateSeam seam{.startCheck = {}, .pollUpdate = [&] {
    if (at.ticks++ > 0) return;
    desktopShell* running = liveShell();
    ASSERT_NE(running, nullptr);
    at.running = running;
    at.window = running->window().mainWindow();
    at.visible = IsWindowVisible(at.window);
    at.hooked = running->input().keyboardHookHandle() && running->input().mouseHookHandle();
    at.raw = running->input().rawRegistered();
    at.status = get(running->window().statusLabel());
    at.host = get(running->window().hostField());
    at.tip = narrow(running->tray().tray().szTip);
    PostMessageW(at.window, WM_COMMAND, WPARAM(windowCommand::cmdExit), 0);
  }};
  platform(t.e, t.injections, seam);
  EXPECT_EQ(at.ticks, 1);
  EXPECT_NE(at.running, nullptr);
  EXPECT_EQ(liveShell(), nullptr);  // cleared as platform returned
  EXPECT_TRUE(at.visible);
  EXPECT_TRUE(at.hooked);
  EXPECT_EQ(at.status, "等待另一台电脑连接");  // the engine was on: no "请先启用键鼠权限"
  EXPECT_EQ(at.tip, "Quillmere  ·  等待另一台电脑连接");
  EXPECT_EQ(at.host, "127.0.0.1");
  EXPECT_TRUE(at.raw);
  EXPECT_EQ(t.e.snapshot().status, "请先启用键鼠权限");  // off again
  EXPECT_FALSE(IsWindow(at.window));
}

// ---- Exit -------------------------------------------------------------------------------------

TEST_F(Shell, ExitReplaysTheQueueReleasesEverythingAndTearsDown) {
  open();
  inputHooks& input = owner().input();
  ASSERT_TRUE(input.install(GetModuleHandleW(nullptr)));
  HHOOK keyboard = input.keyboardHookHandle(), mouse = input.mouseHookHandle();
  t.e.enable(true);
  input.doInput({kindKey, 0x41, 1});
  input.doInput({kindButton, 0, 1});
  t.injections.inject({kindKey, 0x42, 1}, [] {});
  sent.clear();

  HWND w = window();
  EXPECT_EQ(command(windowCommand::cmdExit), 0);

  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].ki.wVk, 0x42);  // the queued event first
  EXPECT_EQ(sent[0].ki.dwFlags & KEYEVENTF_KEYUP, 0u);
  EXPECT_EQ(sent[1].ki.wVk, 0x41);
  EXPECT_EQ(sent[2].ki.wVk, 0x42);
  EXPECT_NE(sent[1].ki.dwFlags & KEYEVENTF_KEYUP, 0u);
  EXPECT_NE(sent[2].ki.dwFlags & KEYEVENTF_KEYUP, 0u);
  EXPECT_EQ(sent[3].mi.dwFlags, DWORD(MOUSEEVENTF_LEFTUP));
  EXPECT_EQ(t.e.snapshot().mode, modeIdle);
  EXPECT_EQ(t.e.snapshot().status, "请先启用键鼠权限");
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(UnhookWindowsHookEx(keyboard));  // already removed
  EXPECT_FALSE(UnhookWindowsHookEx(mouse));
  EXPECT_EQ(input.keyboardHookHandle(), nullptr);  // and let go of
  EXPECT_EQ(input.mouseHookHandle(), nullptr);
  MSG m;
  EXPECT_TRUE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(Shell, ExitWhileReceivingReleasesWhatThePeerHeld) {
  open();
  enter(t, state::receiving);
  owner().input().doInput({kindKey, 0xA2, 1});
  sent.clear();
  owner().exitApp();
  // enable(false) dropped the link: its release reached the queue and was
  // replayed, and release-all found nothing more.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ki.wVk, 0xA2);
  EXPECT_NE(sent[0].ki.dwFlags & KEYEVENTF_KEYUP, 0u);
  EXPECT_EQ(t.injections.size(), 0u);
}

// ---- Without an owner ------------------------------------------------------------------------

// Before platform publishes its owner and after it returns: the window only
// ends, the hooks pass everything on, and the desktop-switch event and the
// wake do nothing.
class WithoutOwner : public test_support::shellTest {};

TEST_F(WithoutOwner, TheWindowOnlyEnds) {
  open();
  t.e.enable(true);
  const HWND w = window();
  unpublish();
  EXPECT_EQ(SendMessageW(w, WM_COMMAND, WPARAM(windowCommand::cmdExit), 0), 0);
  EXPECT_TRUE(t.access().ready());  // no exit ran
  EXPECT_TRUE(IsWindow(w));
  // DefWindowProcW destroys the window on WM_CLOSE; WM_DESTROY still ends the loop.
  EXPECT_EQ(SendMessageW(w, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(w));
  MSG m;
  EXPECT_TRUE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(WithoutOwner, HooksPassOnAndTheDesktopSwitchAndTheWakeDoNothing) {
  t.connect();
  t.moveControl(test_support::testEngine::control::sending);
  const std::shared_ptr<link> l = t.access().peer();
  EXPECT_TRUE(t.e.capture({kindKey, 0x42, 1}));
  drain(*l);
  unpublish();
  KBDLLHOOKSTRUCT key{0x41, 0x1E, 0, 0, 0};
  MSLLHOOKSTRUCT button{{10, 20}, 0, 0, 0, 0};
  const auto keyRecord = reinterpret_cast<LPARAM>(&key), buttonRecord = reinterpret_cast<LPARAM>(&button);
  EXPECT_EQ(keyHook(HC_ACTION, WM_KEYDOWN, keyRecord), next(HC_ACTION, WM_KEYDOWN, keyRecord));
  EXPECT_EQ(mouseProc(HC_ACTION, WM_LBUTTONDOWN, buttonRecord), next(HC_ACTION, WM_LBUTTONDOWN, buttonRecord));
  desktopSwitched(nullptr, EVENT_SYSTEM_DESKTOPSWITCH, nullptr, 0, 0, 0, 0);
  // Sending, the engine would have taken both.
  EXPECT_TRUE(drain(*l).empty());
  EXPECT_TRUE(t.access().sending());
  postInject();
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, nullptr, injectMessage, injectMessage, PM_REMOVE));
}

// ---- What the system does behind the program's back --------------------------------------

TEST(InputPlace, FollowsTheInputDesktopsName) {
  const struct {
    std::optional<std::wstring> input;
    const wchar_t* own;
    inputPlace place;
  } cases[] = {
      {L"Default", L"Default", inputPlace::here},
      {L"DEFAULT", L"Default", inputPlace::here},  // object names ignore case
      {L"Desk-2", L"Desk-2", inputPlace::here},
      {L"Default", L"Desk-2", inputPlace::elsewhere},
      {std::nullopt, L"Default", inputPlace::secure},  // not even to be opened
      {L"Winlogon", L"Default", inputPlace::secure},
      {L"WinLogon", L"Default", inputPlace::secure},
      {L"Screen-saver", L"Default", inputPlace::screenSaver},
  };
  for (const auto& c : cases)
    EXPECT_EQ(placeOf(c.input, c.own), c.place) << narrow(c.input.value_or(L"(none)")) << " from " << narrow(c.own);
}

// Every NIM_ADD, NIM_MODIFY and NIM_DELETE with the record as it was.
std::vector<std::pair<DWORD, NOTIFYICONDATAW>> notified;
BOOL WINAPI recordNotify(DWORD message, PNOTIFYICONDATAW data) {
  notified.emplace_back(message, *data);
  return TRUE;
}

// The input desktop the system is made to report.
std::optional<std::wstring> reported;
std::optional<std::wstring> reportedDesktop() { return reported; }

class Behind : public test_support::shellTest {
 protected:
  Behind() {
    calls.system.inputDesktop = reportedDesktop;
    calls.notify = recordNotify;
    renew();
    reported = ownDesktopName();
    notified.clear();
  }
  // The window made, the engine on, connected, and control taken with F8.
  std::shared_ptr<link> sending() {
    open();
    t.connect();
    t.e.action(false);
    auto l = t.access().peer();
    EXPECT_EQ(drain(*l), (std::vector<Event>{{kindTakeControl}}));
    return l;
  }
  // Replays what waits in the injection queue, as the message loop would.
  void replay() {
    MSG m;
    while (PeekMessageW(&m, window(), injectMessage, injectMessage, PM_REMOVE)) DispatchMessageW(&m);
  }
  // The desktop-switch event, which must find the owner.
  void switched() {
    owner();
    desktopSwitched(nullptr, EVENT_SYSTEM_DESKTOPSWITCH, nullptr, 0, 0, 0, 0);
  }
  void tick() { send(WM_TIMER, 1, 0); }
};

// Whether the desktop-switch event or the refresh finds it: the Mac first
// gets the release of what it holds, then kindRelease where the input went
// to the secure desktop; the screen saver's desktop, or another, leaves
// control with the Mac.
TEST_F(Behind, TheInputOnAnotherDesktopLetsGoAndTheSecureOneTakesControlBack) {
  const struct {
    std::optional<std::wstring> input;
    bool takesBack;
  } cases[] = {
      {L"Winlogon", true},
      {std::nullopt, true},
      {L"Screen-saver", false},
      {L"Desk-2", false},
  };
  for (bool byTick : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(narrow(c.input.value_or(L"(none)")) + (byTick ? " by the refresh" : " by the event"));
      auto l = sending();
      EXPECT_TRUE(t.e.capture({kindKey, 0x41, 1}));
      EXPECT_TRUE(t.e.capture({kindButton, 0, 1}));
      drain(*l);
      reported = c.input;
      byTick ? tick() : switched();
      std::vector<Event> want = {{kindKey, 0x41, 0}, {kindButton, 0, 0}};
      if (c.takesBack) want.push_back({kindRelease});
      EXPECT_EQ(drain(*l), want);
      EXPECT_EQ(t.access().sending(), !c.takesBack);
      // Seen again while still there: nothing more.
      byTick ? tick() : switched();
      EXPECT_TRUE(drain(*l).empty());
      reported = ownDesktopName();
      switched();
      close();
      t.e.enable(false);
    }
  }
}

// While receiving, the secure desktop stops the Mac and releases what it
// pressed here; on the way back (the switch home, or the unlock) those
// releases, which the system refused meanwhile, are injected once more.
TEST_F(Behind, TheWayBackRepeatsTheReleasesInjectedWhileAway) {
  for (bool byUnlock : {false, true}) {
    SCOPED_TRACE(byUnlock ? "unlocked" : "switched back");
    open();
    auto l = t.connect();
    ASSERT_TRUE(t.e.receive(l.get(), {kindTakeControl}));
    ASSERT_TRUE(t.e.receive(l.get(), {kindKey, 0x41, 1}));
    replay();
    sent.clear();
    if (byUnlock) {
      EXPECT_EQ(send(WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1), 0);
    } else {
      reported = L"Winlogon";
      switched();
    }
    EXPECT_EQ(drain(*l), (std::vector<Event>{{kindStopSending}}));
    replay();
    reported = ownDesktopName();
    if (byUnlock) {
      EXPECT_EQ(send(WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 1), 0);
    } else {
      switched();
    }
    replay();
    ASSERT_EQ(sent.size(), 2u);
    for (const INPUT& in : sent) {
      EXPECT_EQ(in.ki.wVk, 0x41);
      EXPECT_NE(in.ki.dwFlags & KEYEVENTF_KEYUP, 0u);
    }
    close();
    t.e.enable(false);
  }
}

// An unlock, a console or a remote connect can come while the input desktop
// is still the secure one: nothing is repeated yet (the system would refuse
// it) and nothing is forgotten; the releases come at the switch back.
TEST_F(Behind, AReturnWhileTheSecureDesktopStillHasTheInputWaitsForTheSwitch) {
  for (WPARAM change : {WPARAM(WTS_SESSION_UNLOCK), WPARAM(WTS_CONSOLE_CONNECT), WPARAM(WTS_REMOTE_CONNECT)}) {
    SCOPED_TRACE(change);
    open();
    auto l = t.connect();
    ASSERT_TRUE(t.e.receive(l.get(), {kindTakeControl}));
    ASSERT_TRUE(t.e.receive(l.get(), {kindKey, 0x41, 1}));
    replay();
    EXPECT_EQ(send(WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1), 0);
    replay();
    sent.clear();
    reported = L"Winlogon";
    EXPECT_EQ(send(WM_WTSSESSION_CHANGE, change, 1), 0);
    replay();
    EXPECT_TRUE(sent.empty());
    reported = ownDesktopName();
    switched();
    replay();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ki.wVk, 0x41);
    EXPECT_NE(sent[0].ki.dwFlags & KEYEVENTF_KEYUP, 0u);
    close();
    t.e.enable(false);
  }
}

TEST_F(Behind, SessionLocksAndDisconnectsTakeControlBackOthersLeaveIt) {
  const struct {
    WPARAM change;
    bool takesBack;
  } cases[] = {
      {WTS_SESSION_LOCK, true},      {WTS_CONSOLE_DISCONNECT, true}, {WTS_REMOTE_DISCONNECT, true},
      {WTS_SESSION_UNLOCK, false},   {WTS_CONSOLE_CONNECT, false},   {WTS_REMOTE_CONNECT, false},
      {WTS_SESSION_LOGON, false},    {WTS_SESSION_LOGOFF, false},    {WTS_SESSION_REMOTE_CONTROL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    auto l = sending();
    EXPECT_TRUE(t.e.capture({kindKey, 0x5B, 1}));  // Win, as in Win+L
    drain(*l);
    EXPECT_EQ(send(WM_WTSSESSION_CHANGE, c.change, 1), 0);
    const std::vector<Event> letGo = {{kindKey, 0x5B, 0}, {kindRelease}};
    EXPECT_EQ(drain(*l), c.takesBack ? letGo : std::vector<Event>{});
    EXPECT_EQ(t.access().sending(), !c.takesBack);
    EXPECT_EQ(t.access().peer(), l);
    close();
    t.e.enable(false);
  }
}

// Going to sleep takes control back; only the resume every wake reports
// ends the link, which the Mac has given up meanwhile.
TEST_F(Behind, SleepTakesControlBackAndTheWakeEndsTheLink) {
  auto l = sending();
  EXPECT_TRUE(t.e.capture({kindButton, 1, 1}));
  drain(*l);
  EXPECT_EQ(send(WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
  EXPECT_EQ(drain(*l), (std::vector<Event>{{kindButton, 1, 0}, {kindRelease}}));
  for (WPARAM other : {WPARAM(PBT_APMRESUMESUSPEND), WPARAM(PBT_APMPOWERSTATUSCHANGE), WPARAM(PBT_POWERSETTINGCHANGE)}) {
    EXPECT_EQ(send(WM_POWERBROADCAST, other, 0), TRUE);
    EXPECT_EQ(t.access().peer(), l) << other;
  }
  EXPECT_EQ(send(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
  EXPECT_EQ(t.access().peer(), nullptr);
  EXPECT_TRUE(l->done());
  EXPECT_EQ(t.e.snapshot().status, "连接已断开 · 本机可用");
}

// Under Wine the input desktop is this program's own: the refresh leaves
// control where it is.
TEST_F(Behind, TheRefreshLeavesControlAloneWhileTheInputIsHere) {
  calls.system.inputDesktop = inputDesktopName;
  renew();
  EXPECT_EQ(placeOf(inputDesktopName(), ownDesktopName()), inputPlace::here);
  auto l = sending();
  EXPECT_TRUE(t.e.capture({kindKey, 0x41, 1}));
  drain(*l);
  tick();
  EXPECT_TRUE(t.access().sending());
  EXPECT_TRUE(drain(*l).empty());
}

TEST_F(Behind, ANewTaskbarGetsTheIconBackWithItsTip) {
  open();
  systemWatcher& system = owner().system();
  system.watch(window());
  EXPECT_EQ(system.taskbarCreated(), RegisterWindowMessageW(L"TaskbarCreated"));
  EXPECT_NE(system.taskbarCreated(), 0u);
  EXPECT_NE(system.desktopHook(), nullptr);
  owner().tray().tooltip("已连接 · 向左滑到 Mac");
  notified.clear();
  EXPECT_EQ(send(system.taskbarCreated(), 0, 0), 0);
  ASSERT_EQ(notified.size(), 1u);
  const auto& [message, data] = notified[0];
  EXPECT_EQ(message, DWORD(NIM_ADD));
  EXPECT_EQ(data.hWnd, window());
  EXPECT_EQ(data.uID, 1u);
  EXPECT_EQ(data.uFlags, 7u);
  EXPECT_EQ(data.uCallbackMessage, UINT(trayMessage));
  EXPECT_NE(data.hIcon, nullptr);
  EXPECT_EQ(std::wstring(data.szTip), L"Quillmere  \u00B7  已连接 \u00B7 向左滑到 Mac");
}

// One call the watcher makes through its table, as recorded.
struct systemCall {
  std::string name;
  HWND window;
  UINT message;  // or the registration's flags
  DWORD action;
  bool withStatus;
  bool operator==(const systemCall&) const = default;
};
std::vector<systemCall> asked;
BOOL WINAPI recordAllow(HWND window, UINT message, DWORD action, PCHANGEFILTERSTRUCT status) {
  asked.push_back({"ChangeWindowMessageFilterEx", window, message, action, status != nullptr});
  return TRUE;
}
BOOL WINAPI recordRegistration(HWND window, DWORD flags) {
  asked.push_back({"WTSRegisterSessionNotification", window, flags, 0, false});
  return TRUE;
}

// What watching asks of the system where Wine shows nothing: an elevated
// program hears "TaskbarCreated" only through the message filter.
TEST_F(Behind, WatchingAsksForWhatWineCannotShow) {
  calls.system.allowMessage = recordAllow;
  calls.system.registerSession = recordRegistration;
  renew();
  open();
  asked.clear();
  owner().system().watch(window());
  const struct {
    const char* what;
    systemCall want;
  } rows[] = {
      {"TaskbarCreated let through the message filter",
       {"ChangeWindowMessageFilterEx", window(), RegisterWindowMessageW(L"TaskbarCreated"), MSGFLT_ALLOW, false}},
      {"session changes of this session only", {"WTSRegisterSessionNotification", window(), 0, 0, false}},
  };
  for (const auto& row : rows) EXPECT_NE(std::find(asked.begin(), asked.end(), row.want), asked.end()) << row.what;
  EXPECT_EQ(asked.size(), std::size(rows));
}

// The registration for session changes: refused, then asked again on the
// next tick; granted, asked no more; undone at exit while the window still
// stands, as is the desktop hook.
int registrations = 0, unregistrations = 0;
bool windowAtUnregistration = false;
BOOL WINAPI refusedOnce(HWND window, DWORD flags) {
  EXPECT_EQ(window, liveShell() ? liveShell()->window().mainWindow() : nullptr);
  EXPECT_EQ(flags, 0u);  // this session only
  return ++registrations > 1;
}
BOOL WINAPI noteUnregistration(HWND window) {
  ++unregistrations;
  windowAtUnregistration = IsWindow(window);
  return TRUE;
}

TEST_F(Behind, SessionNotificationsAreAskedForUntilGrantedAndEndBeforeTheWindow) {
  const systemCalls bound = systemCalls::bound();
  EXPECT_NE(bound.registerSession, nullptr);
  EXPECT_NE(bound.unregisterSession, nullptr);

  registrations = unregistrations = 0;
  calls.system.registerSession = refusedOnce;
  calls.system.unregisterSession = noteUnregistration;
  renew();
  open();
  owner().system().watch(window());
  EXPECT_EQ(registrations, 1);
  tick();
  EXPECT_EQ(registrations, 2);
  tick();
  EXPECT_EQ(registrations, 2);
  const HWINEVENTHOOK hook = owner().system().desktopHook();
  ASSERT_NE(hook, nullptr);
  owner().exitApp();
  EXPECT_EQ(unregistrations, 1);
  EXPECT_TRUE(windowAtUnregistration);
  EXPECT_EQ(owner().system().desktopHook(), nullptr);
  EXPECT_FALSE(UnhookWinEvent(hook));  // already removed

  // Never granted: nothing to undo.
  registrations = unregistrations = 0;
  calls.system.registerSession = [](HWND, DWORD) -> BOOL { return FALSE; };
  close();
  open();
  owner().system().watch(window());
  tick();
  owner().exitApp();
  EXPECT_EQ(unregistrations, 0);
}

}  // namespace
}  // namespace quillmere
