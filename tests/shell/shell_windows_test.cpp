// The main window as the program makes it: sizes at each DPI, the control
// table, the tray tip, the status refresh, the commands and the exit.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pointer/pointer_windows.h"
#include "support/windows/shell_fixture.h"

namespace quillmere {
namespace {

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

std::wstring tip() { return shell.tray.data.szTip; }

class Shell : public test_support::shellTest {};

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
    shell.dpi = c.dpi;
    EXPECT_EQ(scale(524), c.w);
    EXPECT_EQ(scale(494), c.h);
    open(c.dpi);
    SIZE s = sizeOf(window());
    EXPECT_EQ(s.cx, c.w) << c.dpi;
    EXPECT_EQ(s.cy, c.h) << c.dpi;
    EXPECT_EQ(fontHeight(shell.normalFont.get()), c.normal) << c.dpi;
    EXPECT_EQ(fontHeight(shell.boldFont.get()), c.bold) << c.dpi;
    LOGFONTW f{};
    GetObjectW(shell.boldFont.get(), sizeof(f), &f);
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
    EXPECT_EQ(font, row.bold ? shell.boldFont.get() : shell.normalFont.get()) << row.text;
    c = GetWindow(c, GW_HWNDNEXT);
  }
  EXPECT_EQ(c, nullptr) << "more than 19 controls";
  EXPECT_EQ(SendMessageW(shell.codeField, EM_GETLIMITTEXT, 0, 0), 6);
  EXPECT_EQ(GetDlgItem(window(), 102), shell.controlButton);
  EXPECT_EQ(GetDlgItem(window(), 109), shell.updateButton);
}

TEST_F(Shell, SpeedLabelShowsTheSpeedInForce) {
  const struct {
    int64_t stored;
    const char* shown;
  } cases[] = {{0, "60%"}, {5, "60%"}, {250, "60%"}, {10, "10%"}, {200, "200%"}, {75, "75%"}};
  for (auto c : cases) {
    open(96, Config{.Host = {}, .Secret = {}, .PointerSpeed = c.stored});
    EXPECT_EQ(get(shell.speedLabel), c.shown) << c.stored;
    close();
  }
}

TEST_F(Shell, TrayIconRecord) {
  open();
  EXPECT_EQ(shell.tray.data.cbSize, 976u);
  EXPECT_EQ(shell.tray.data.hWnd, window());
  EXPECT_EQ(shell.tray.data.uID, 1u);
  EXPECT_EQ(shell.tray.data.uFlags, 7u);
  EXPECT_EQ(shell.tray.data.uCallbackMessage, 0x8002u);
  EXPECT_NE(shell.tray.data.hIcon, nullptr);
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
    tooltip(c.status);
    EXPECT_EQ(tip(), c.want) << c.status;
    EXPECT_EQ(shell.tray.data.szTip[127], L'\0');
    for (size_t i = c.want.size(); i < 128; ++i) ASSERT_EQ(shell.tray.data.szTip[i], L'\0') << c.status;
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
    update();
    EXPECT_EQ(get(shell.statusLabel), c.status);
    EXPECT_EQ(get(shell.controlButton), c.caption) << c.status;
    EXPECT_EQ(IsWindowEnabled(shell.controlButton) != 0, c.enabled) << c.status;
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
  update();
  EXPECT_EQ(get(shell.controlButton), "控制 Mac   F8");
  EXPECT_FALSE(IsWindowEnabled(shell.controlButton));

  // Same text, now from sending (mode 2): nothing is rewritten.
  set(shell.statusLabel, "marker");
  tooltip("marker");
  enter(t, state::sending);
  update();
  EXPECT_EQ(get(shell.statusLabel), "marker");
  EXPECT_EQ(tip(), L"Quillmere  \u00B7  marker");
  EXPECT_EQ(get(shell.controlButton), "控制 Mac   F8");
  EXPECT_FALSE(IsWindowEnabled(shell.controlButton));
  // The engine still hears the screen size.
  engineAccess a(t.e);
  EXPECT_EQ(a.edge().local.w, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(a.edge().local.h, GetSystemMetrics(SM_CYSCREEN));
}

TEST_F(Shell, EveryCommandButExitRefreshes) {
  open();
  for (WORD id : {WORD(201), WORD(202), WORD(110), WORD(0), WORD(windowCommand::cmdRestore)}) {
    shell.lastStatus.clear();
    set(shell.statusLabel, "stale");
    EXPECT_EQ(command(id), 0);
    EXPECT_EQ(get(shell.statusLabel), "请先启用键鼠权限") << id;
  }
  // High word (the notification code) is not looked at.
  shell.lastStatus.clear();
  set(shell.statusLabel, "stale");
  SendMessageW(window(), WM_COMMAND, MAKEWPARAM(201, EN_CHANGE), 0);
  EXPECT_EQ(get(shell.statusLabel), "请先启用键鼠权限");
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
  shell.rawRegistered = true;
  textWrites writes(shell.routeLabel);
  update();
  update();
  EXPECT_EQ(get(shell.routeLabel), "自动选择");
  EXPECT_EQ(writes.count, 1);
  {
    engineAccess a(t.e);
    a.setPointer({.mode = sourceRaw});
  }
  update();
  update();
  EXPECT_EQ(get(shell.routeLabel), "原始位移");
  {
    engineAccess a(t.e);
    a.setPointer({.mode = sourceCompat});
  }
  updateRoute();
  EXPECT_EQ(get(shell.routeLabel), "兼容模式");
  EXPECT_EQ(writes.count, 3);
}

// ---- Commands ---------------------------------------------------------------------------------

TEST_F(Shell, SaveAndConnectTrimsHostAndCode) {
  open(96, Config{.Layout = 2, .Host = "127.0.0.9", .Secret = {}, .Swap = true, .PointerSpeed = 90});
  set(shell.hostField, " \t127.0.0.1  ");
  set(shell.codeField, "\u3000123456 ");
  command(windowCommand::cmdConnect);
  ASSERT_EQ(t.saves.size(), 1u);
  EXPECT_EQ(t.saves[0], (Config{.Layout = 2, .Host = "127.0.0.1", .Secret = "123456", .Swap = true,
                                .PointerSpeed = 90}));
  EXPECT_EQ(get(shell.codeField), "123456");
  EXPECT_EQ(get(shell.hostField), " \t127.0.0.1  ");
  EXPECT_EQ(get(shell.statusLabel), "请先启用键鼠权限");  // refreshed after the command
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
    set(shell.hostField, c.host);
    set(shell.codeField, c.code);
    test_support::boxCloser box;
    command(windowCommand::cmdConnect);
    EXPECT_EQ(box.text(), c.shown);
    EXPECT_EQ(get(shell.hostField), c.host);
    EXPECT_EQ(get(shell.codeField), c.code);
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
    SendMessageW(shell.showCodeBox, BM_SETCHECK, c.check, 0);
    command(windowCommand::cmdShowCode);
    EXPECT_EQ(SendMessageW(shell.codeField, EM_GETPASSWORDCHAR, 0, 0), c.want) << c.check;
  }
}

TEST_F(Shell, SpeedButtonsSaveAndShow) {
  open(96, Config{.Host = {}, .Secret = {}, .PointerSpeed = 250});
  command(windowCommand::cmdFaster);
  EXPECT_EQ(get(shell.speedLabel), "70%");
  command(windowCommand::cmdSlower);
  command(windowCommand::cmdSlower);
  EXPECT_EQ(get(shell.speedLabel), "50%");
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
  EXPECT_EQ(get(shell.speedLabel), "100%");
  engineAccess a(t.e);
  EXPECT_EQ(a.settings().PointerSpeed, 100);
}

TEST_F(Shell, UpdateButtonGoesThroughItsSeam) {
  open();
  int checks = 0, polls = 0;
  shell.updates = {[&] { ++checks; }, [&] { ++polls; }};
  command(windowCommand::cmdCheckUpdate);
  SendMessageW(window(), WM_TIMER, 1, 0);
  SendMessageW(window(), WM_TIMER, 7, 0);  // the timer id is not looked at
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(polls, 2);
  // Without the update dialogs both do nothing.
  shell.updates = {};
  command(windowCommand::cmdCheckUpdate);
  SendMessageW(window(), WM_TIMER, 1, 0);
}

TEST_F(Shell, CloseHidesAndTheTrayIconShows) {
  open();
  show();
  EXPECT_TRUE(IsWindowVisible(window()));
  EXPECT_EQ(SendMessageW(window(), WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsWindow(window()));
  EXPECT_FALSE(IsWindowVisible(window()));
  const struct {
    LPARAM mouse;
    bool shows;
  } cases[] = {{WM_MOUSEMOVE, false}, {WM_LBUTTONDOWN, false}, {WM_LBUTTONUP, true}, {WM_LBUTTONDBLCLK, true}};
  for (auto c : cases) {
    ShowWindow(window(), SW_HIDE);
    EXPECT_EQ(SendMessageW(window(), trayMessage, 1, c.mouse), 0);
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
  // The first timer tick looks around from the UI thread, then asks to exit.
  struct {
    int ticks = 0;
    bool visible = false, hooked = false;
    std::string status, host, tip;
  } at;
  updateSeam seam{.startCheck = {}, .pollUpdate = [&] {
    if (at.ticks++ > 0) return;
    at.visible = IsWindowVisible(window());
    at.hooked = shell.keyboardHookHandle && shell.mouseHookHandle;
    at.status = get(shell.statusLabel);
    at.host = get(shell.hostField);
    at.tip = narrow(shell.tray.data.szTip);
    PostMessageW(window(), WM_COMMAND, WPARAM(windowCommand::cmdExit), 0);
  }};
  platform(t.e, t.injections, seam);
  EXPECT_EQ(at.ticks, 1);
  EXPECT_TRUE(at.visible);
  EXPECT_TRUE(at.hooked);
  EXPECT_EQ(at.status, "等待另一台电脑连接");  // the engine was on: no "请先启用键鼠权限"
  EXPECT_EQ(at.tip, "Quillmere  ·  等待另一台电脑连接");
  EXPECT_EQ(at.host, "127.0.0.1");
  EXPECT_TRUE(shell.rawRegistered);
  EXPECT_EQ(t.e.snapshot().status, "请先启用键鼠权限");  // off again
  EXPECT_FALSE(IsWindow(window()));
}

// ---- Exit -------------------------------------------------------------------------------------

TEST_F(Shell, ExitReplaysTheQueueReleasesEverythingAndTearsDown) {
  open();
  ASSERT_TRUE(installInput());
  HHOOK keyboard = shell.keyboardHookHandle.get(), mouse = shell.mouseHookHandle.get();
  t.e.enable(true);
  shell.input.doInput({kindKey, 0x41, 1});
  shell.input.doInput({kindButton, 0, 1});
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
  EXPECT_FALSE(shell.keyboardHookHandle);  // and let go of
  EXPECT_FALSE(shell.mouseHookHandle);
  MSG m;
  EXPECT_TRUE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(Shell, ExitWhileReceivingReleasesWhatThePeerHeld) {
  open();
  enter(t, state::receiving);
  shell.input.doInput({kindKey, 0xA2, 1});
  sent.clear();
  exitApp();
  // enable(false) dropped the link: its release reached the queue and was
  // replayed, and release-all found nothing more.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ki.wVk, 0xA2);
  EXPECT_NE(sent[0].ki.dwFlags & KEYEVENTF_KEYUP, 0u);
  EXPECT_EQ(t.injections.size(), 0u);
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
    shell.inputDesktop = reportedDesktop;
    shell.sessions = {};
    shell.taskbarCreated = 0;
    shell.tray.notify = recordNotify;
    reported = ownDesktopName();
    notified.clear();
  }
  ~Behind() override {
    shell.inputDesktop = inputDesktopName;
    shell.tray.notify = Shell_NotifyIconW;
    shell.desktopHook.reset();
  }
  // The window made, the engine on, connected, and control taken with F8.
  std::shared_ptr<link> sending() {
    open();
    t.connect();
    t.e.action(false);
    auto l = t.access().peer();
    EXPECT_EQ(t.frames(*l), (std::vector<Event>{{kindTakeControl}}));
    return l;
  }
  // Replays what waits in the injection queue, as the message loop would.
  void replay() {
    MSG m;
    while (PeekMessageW(&m, window(), injectMessage, injectMessage, PM_REMOVE)) DispatchMessageW(&m);
  }
  static void switched() { desktopSwitched(nullptr, EVENT_SYSTEM_DESKTOPSWITCH, nullptr, 0, 0, 0, 0); }
  void tick() { SendMessageW(window(), WM_TIMER, 1, 0); }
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
      t.frames(*l);
      reported = c.input;
      byTick ? tick() : switched();
      std::vector<Event> want = {{kindKey, 0x41, 0}, {kindButton, 0, 0}};
      if (c.takesBack) want.push_back({kindRelease});
      EXPECT_EQ(t.frames(*l), want);
      EXPECT_EQ(t.access().sending(), !c.takesBack);
      // Seen again while still there: nothing more.
      byTick ? tick() : switched();
      EXPECT_TRUE(t.frames(*l).empty());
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
      EXPECT_EQ(SendMessageW(window(), WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1), 0);
    } else {
      reported = L"Winlogon";
      switched();
    }
    EXPECT_EQ(t.frames(*l), (std::vector<Event>{{kindStopSending}}));
    replay();
    reported = ownDesktopName();
    if (byUnlock) {
      EXPECT_EQ(SendMessageW(window(), WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 1), 0);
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
    EXPECT_EQ(SendMessageW(window(), WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1), 0);
    replay();
    sent.clear();
    reported = L"Winlogon";
    EXPECT_EQ(SendMessageW(window(), WM_WTSSESSION_CHANGE, change, 1), 0);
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
    t.frames(*l);
    EXPECT_EQ(SendMessageW(window(), WM_WTSSESSION_CHANGE, c.change, 1), 0);
    const std::vector<Event> letGo = {{kindKey, 0x5B, 0}, {kindRelease}};
    EXPECT_EQ(t.frames(*l), c.takesBack ? letGo : std::vector<Event>{});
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
  t.frames(*l);
  EXPECT_EQ(SendMessageW(window(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
  EXPECT_EQ(t.frames(*l), (std::vector<Event>{{kindButton, 1, 0}, {kindRelease}}));
  for (WPARAM other : {WPARAM(PBT_APMRESUMESUSPEND), WPARAM(PBT_APMPOWERSTATUSCHANGE), WPARAM(PBT_POWERSETTINGCHANGE)}) {
    EXPECT_EQ(SendMessageW(window(), WM_POWERBROADCAST, other, 0), TRUE);
    EXPECT_EQ(t.access().peer(), l) << other;
  }
  EXPECT_EQ(SendMessageW(window(), WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
  EXPECT_EQ(t.access().peer(), nullptr);
  EXPECT_TRUE(l->done());
  EXPECT_EQ(t.e.snapshot().status, "连接已断开 · 本机可用");
}

// Under Wine the input desktop is this program's own: the refresh leaves
// control where it is.
TEST_F(Behind, TheRefreshLeavesControlAloneWhileTheInputIsHere) {
  shell.inputDesktop = inputDesktopName;
  EXPECT_EQ(placeOf(inputDesktopName(), ownDesktopName()), inputPlace::here);
  auto l = sending();
  EXPECT_TRUE(t.e.capture({kindKey, 0x41, 1}));
  t.frames(*l);
  tick();
  EXPECT_TRUE(t.access().sending());
  EXPECT_TRUE(t.frames(*l).empty());
}

TEST_F(Behind, ANewTaskbarGetsTheIconBackWithItsTip) {
  open();
  watchSystem();
  EXPECT_EQ(shell.taskbarCreated, RegisterWindowMessageW(L"TaskbarCreated"));
  EXPECT_NE(shell.taskbarCreated, 0u);
  EXPECT_TRUE(shell.desktopHook);
  tooltip("已连接 · 向左滑到 Mac");
  notified.clear();
  EXPECT_EQ(SendMessageW(window(), shell.taskbarCreated, 0, 0), 0);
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

// The registration for session changes: refused, then asked again on the
// next tick; granted, asked no more; undone at exit while the window still
// stands, as is the desktop hook.
int registrations = 0, unregistrations = 0;
bool windowAtUnregistration = false;
BOOL WINAPI refusedOnce(HWND window, DWORD flags) {
  EXPECT_EQ(window, shell.mainWindow.load());
  EXPECT_EQ(flags, 0u);  // this session only
  return ++registrations > 1;
}
BOOL WINAPI noteUnregistration(HWND window) {
  ++unregistrations;
  windowAtUnregistration = IsWindow(window);
  return TRUE;
}

TEST_F(Behind, SessionNotificationsAreAskedForUntilGrantedAndEndBeforeTheWindow) {
  const sessionNotifications bound = sessionNotifications::bound();
  EXPECT_NE(bound.registerFor, nullptr);
  EXPECT_NE(bound.unregisterFor, nullptr);

  registrations = unregistrations = 0;
  open();
  shell.sessions = {refusedOnce, noteUnregistration};
  watchSystem();
  EXPECT_EQ(registrations, 1);
  tick();
  EXPECT_EQ(registrations, 2);
  tick();
  EXPECT_EQ(registrations, 2);
  ASSERT_TRUE(shell.desktopHook);
  const HWINEVENTHOOK hook = shell.desktopHook.get();
  exitApp();
  EXPECT_EQ(unregistrations, 1);
  EXPECT_TRUE(windowAtUnregistration);
  EXPECT_FALSE(shell.desktopHook);
  EXPECT_FALSE(UnhookWinEvent(hook));  // already removed

  close();

  // Never granted: nothing to undo.
  registrations = unregistrations = 0;
  open();
  shell.sessions = {[](HWND, DWORD) -> BOOL { return FALSE; }, noteUnregistration};
  watchSystem();
  tick();
  exitApp();
  EXPECT_EQ(unregistrations, 0);
}

}  // namespace
}  // namespace quillmere
