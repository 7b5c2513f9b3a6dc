// The desktop shell: window, controls, tray icon, window procedure, the
// single-instance decision and the exit, all on the UI thread.
#include <algorithm>
#include <string>
#include <iterator>

#include "shell/shell_windows.h"
#include "pairing/exchange.h"
#include "pointer/pointer_windows.h"
#include "update/update_windows.h"

namespace quillmere {

shellState shell;
const std::wstring wideClass = wide(windowClass);
const std::wstring wideTitle = wide(windowTitle);

namespace {

constexpr int iconResource = 2;
constexpr UINT_PTR uiTimer = 1;
constexpr UINT uiPeriodMs = 320;
constexpr DWORD mainStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr UINT trayId = 1;
constexpr wchar_t passwordChar = 0x25CF;  // ●
constexpr std::string_view tipPrefix = "Quillmere  ·  ";
constexpr std::string_view controlLocal = "控制 Mac   F8";
constexpr std::string_view controlBack = "切回 Windows   F8";

constexpr const char* refusal =
    "另一个版本的 Quillmere 仍在运行。请在 Windows 右下角托盘右键点击 Quillmere，选择「退出」，"
    "然后重新打开 Quillmere-1.3.2.exe。右上角的 × 只会隐藏窗口。";

void useSystemDpi() {
  using dpiFn = UINT(WINAPI*)();
  auto found = GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem");
  if (!found) return;
  if (UINT d = reinterpret_cast<dpiFn>(reinterpret_cast<void*>(found))()) shell.dpi = int(d);
}

void saveAndConnect() {
  Config cfg = shell.eng->snapshot().cfg;
  cfg.Host = normalize(get(shell.hostField));
  cfg.Secret = normalize(get(shell.codeField));
  if (auto done = shell.eng->configure(cfg); !done) {
    alert(done.error().text);
    return;
  }
  set(shell.codeField, cfg.Secret);
}

void showCode() {
  // An automatic check box: its state has already changed.
  LRESULT state = SendMessageW(shell.showCodeBox, BM_GETCHECK, 0, 0);
  SendMessageW(shell.codeField, EM_SETPASSWORDCHAR, state == BST_CHECKED ? 0 : passwordChar, 0);
  InvalidateRect(shell.codeField, nullptr, TRUE);
}

void trayMenu(HWND window) {
  POINT at{};
  GetCursorPos(&at);
  HMENU menu = CreatePopupMenu();
  using enum windowCommand;
  AppendMenuW(menu, MF_STRING, UINT_PTR(cmdToggle), str("切换控制  F8"));
  AppendMenuW(menu, MF_STRING, UINT_PTR(cmdRestore), str("返回本机"));
  AppendMenuW(menu, MF_STRING, UINT_PTR(cmdExit), str("退出"));
  AppendMenuW(menu, MF_STRING, UINT_PTR(cmdShow), str("打开 Quillmere"));
  SetForegroundWindow(window);
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
  DestroyMenu(menu);
}

void command(WORD id) {
  using enum windowCommand;
  switch (windowCommand(id)) {
    case cmdConnect: saveAndConnect(); break;
    case cmdToggle: shell.eng->action(false); break;
    case cmdRestore: shell.eng->action(true); break;
    case cmdExit: exitApp(); return;
    case cmdShow: show(); break;
    case cmdShowCode: showCode(); break;
    case cmdSlower: changeSpeed(-10); break;
    case cmdFaster: changeSpeed(10); break;
    case cmdCheckUpdate:
      if (shell.updates.startCheck) shell.updates.startCheck();
      break;
    default: break;  // the edit fields' notifications and unknown ids
  }
  // No refresh while the controls are still being made.
  if (shell.controlButton) update();
}

}  // namespace

// ---- Texts ---------------------------------------------------------------------

void set(HWND window, std::string_view text) { SetWindowTextW(window, str(text)); }

std::string get(HWND window) {
  wchar_t buffer[256] = {};
  GetWindowTextW(window, buffer, int(std::size(buffer)));
  return narrow(std::wstring_view(buffer, std::find(std::begin(buffer), std::end(buffer), L'\0')));
}

// ---- Controls ------------------------------------------------------------------

int scale(int v) { return (v * shell.dpi + 48) / 96; }

HFONT makeFont(int size, int weight) {
  return CreateFontW(-scale(size), 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, L"Microsoft YaHei UI");
}

HWND child(const wchar_t* cls, std::string_view text, int id, int x, int y, int w, int h, DWORD style,
           HFONT font) {
  HWND made = CreateWindowExW(0, cls, str(text), style | WS_CHILD | WS_VISIBLE, scale(x), scale(y), scale(w),
                              scale(h), shell.mainWindow.load(), reinterpret_cast<HMENU>(INT_PTR(id)),
                              shell.instance, nullptr);
  SendMessageW(made, WM_SETFONT, reinterpret_cast<WPARAM>(font), 1);
  return made;
}

HWND label(std::string_view text, int x, int y, int w, int h, HFONT font) {
  return child(L"STATIC", text, 0, x, y, w, h, SS_LEFT, font);
}

HWND btn(std::string_view text, int id, int x, int y, int w, int h) {
  return child(L"BUTTON", text, id, x, y, w, h, WS_TABSTOP, shell.normalFont.get());
}

namespace {

// How a row of the control table is made: with label, with btn, or with
// child and the row's own class and style.
enum class madeBy : uint8_t { label, button, child };

// One child control of the main window, at 96 dpi.
struct controlRow {
  madeBy how;
  std::string_view text;
  int id;
  int x, y, w, h;
  const wchar_t* cls = nullptr;  // madeBy::child only
  DWORD style = 0;               // madeBy::child only
  HWND shellState::*kept = nullptr;  // where the shell keeps the control, if it does
  bool bold = false;
  // The text from the settings, in place of `text`.
  std::string (*fromSettings)(const Config& cfg) = nullptr;
};

std::string hostText(const Config& cfg) { return cfg.Host; }
std::string codeText(const Config& cfg) { return cfg.Secret; }
std::string speedText(const Config& cfg) { return std::to_string(speedValue(cfg.PointerSpeed)) + "%"; }

constexpr WORD id(windowCommand c) { return WORD(c); }

// In creation order, which is also the Tab order.
const controlRow controlTable[] = {
    {madeBy::label, "正在启动…", 0, 24, 20, 458, 36, nullptr, 0, &shellState::statusLabel, true},
    {madeBy::label, "跨屏方向在 Mac 上设置。按 F8 也可手动切换。", 0, 24, 64, 465, 26},
    {madeBy::label, "Mac 局域网地址", 0, 24, 113, 152, 26},
    {madeBy::child, "", 201, 179, 108, 300, 30, L"EDIT", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
     &shellState::hostField, false, hostText},
    {madeBy::label, "6 位数字配对码", 0, 24, 159, 150, 26},
    {madeBy::child, "", 202, 179, 154, 300, 30, L"EDIT",
     WS_BORDER | WS_TABSTOP | ES_NUMBER | ES_PASSWORD | ES_AUTOHSCROLL, &shellState::codeField, false, codeText},
    {madeBy::child, "显示配对码", id(windowCommand::cmdShowCode), 179, 192, 140, 30, L"BUTTON",
     WS_TABSTOP | BS_AUTOCHECKBOX, &shellState::showCodeBox},
    {madeBy::button, "保存并连接", id(windowCommand::cmdConnect), 345, 190, 134, 34},
    {madeBy::button, controlLocal, id(windowCommand::cmdToggle), 24, 252, 174, 34, nullptr, 0,
     &shellState::controlButton},
    {madeBy::button, "返回本机", id(windowCommand::cmdRestore), 211, 252, 123, 34},
    {madeBy::button, "退出", id(windowCommand::cmdExit), 347, 252, 132, 34},
    {madeBy::label, "Mac 指针速度", 0, 24, 310, 146, 25},
    {madeBy::button, "−", id(windowCommand::cmdSlower), 179, 303, 48, 34},
    {madeBy::child, "", 0, 233, 310, 72, 25, L"STATIC", SS_CENTER, &shellState::speedLabel, false, speedText},
    {madeBy::button, "＋", id(windowCommand::cmdFaster), 311, 303, 48, 34},
    {madeBy::label, "", 0, 380, 310, 106, 25, nullptr, 0, &shellState::routeLabel},
    {madeBy::label, "紧急返回本机    Ctrl + Alt + Esc", 0, 24, 357, 310, 24},
    {madeBy::button, "检查更新", id(windowCommand::cmdCheckUpdate), 347, 350, 132, 34, nullptr, 0,
     &shellState::updateButton},
    {madeBy::label, "关闭窗口后继续运行，点击系统托盘图标重新打开。", 0, 24, 393, 470, 27},
};

constexpr size_t codeLength = 6;

// The table's controls, filled from the settings.
void makeControls(const Config& cfg) {
  for (const controlRow& row : controlTable) {
    const std::string text = row.fromSettings ? row.fromSettings(cfg) : std::string(row.text);
    HFONT font = row.bold ? shell.boldFont.get() : shell.normalFont.get();
    HWND made = row.how == madeBy::label    ? label(text, row.x, row.y, row.w, row.h, font)
                : row.how == madeBy::button ? btn(text, row.id, row.x, row.y, row.w, row.h)
                                            : child(row.cls, text, row.id, row.x, row.y, row.w, row.h, row.style, font);
    if (row.kept) shell.*row.kept = made;
  }
  SendMessageW(shell.codeField, EM_LIMITTEXT, codeLength, 0);
}

// The main window's class, with the program's icon.
bool registerMainClass(HICON icon) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = 0;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = shell.instance;
  wc.hIcon = icon;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(INT_PTR(COLOR_BTNFACE + 1));
  wc.lpszClassName = wideClass.c_str();
  wc.hIconSm = icon;
  return RegisterClassExW(&wc) != 0;
}

void addTrayIcon(HWND window, HICON icon) {
  // Without NIM_SETVERSION the icon's callbacks carry the mouse message in lParam.
  NOTIFYICONDATAW& tray = shell.tray.data;
  tray = NOTIFYICONDATAW{};
  tray.uID = trayId;
  tray.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  tray.uCallbackMessage = trayMessage;
  tray.hWnd = window;
  tray.hIcon = icon;
  tray.cbSize = sizeof(NOTIFYICONDATAW);
  shell.tray.add();
}

}  // namespace

const char* createMainWindow() {
  shell.instance = GetModuleHandleW(nullptr);
  HICON icon = LoadIconW(shell.instance, MAKEINTRESOURCEW(iconResource));
  if (!icon) icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  if (!registerMainClass(icon)) return "窗口初始化失败";

  HWND window = CreateWindowExW(0, wideClass.c_str(), wideTitle.c_str(), mainStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                scale(524), scale(494), nullptr, nullptr, shell.instance, nullptr);
  if (!window) return "无法创建窗口";
  shell.mainWindow.store(window, std::memory_order_release);

  shell.normalFont.reset(makeFont(15, 400));
  shell.boldFont.reset(makeFont(21, 600));
  makeControls(shell.eng->snapshot().cfg);
  addTrayIcon(window, icon);
  return nullptr;
}

bool installInput() {
  shell.keyboardHookHandle.reset(SetWindowsHookExW(WH_KEYBOARD_LL, keyHook, shell.instance, 0));
  shell.mouseHookHandle.reset(SetWindowsHookExW(WH_MOUSE_LL, mouseProc, shell.instance, 0));
  if (!shell.keyboardHookHandle || !shell.mouseHookHandle) return false;
  shell.rawRegistered = registerMouse(shell.mainWindow.load());
  return true;
}

// ---- Window procedure and refresh --------------------------------------------------

void show() {
  HWND window = shell.mainWindow.load();
  ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
}

void tooltip(std::string_view status) {
  auto& tip = shell.tray.data.szTip;
  std::fill(std::begin(tip), std::end(tip), L'\0');
  std::wstring text = wide(std::string(tipPrefix).append(status));
  // The last unit stays zero.
  std::copy_n(text.begin(), std::min(text.size(), std::size(tip) - 1), tip);
  shell.tray.modify();
}

void changeSpeed(int step) {
  auto speed = shell.eng->changeSpeed(step);
  if (!speed) {
    alert("无法保存指针速度，请检查配置目录。");
    return;
  }
  set(shell.speedLabel, std::to_string(*speed) + "%");
}

void updateRoute() {
  std::string_view text = routeText(shell.eng->pointerSource(), shell.rawRegistered);
  if (text == shell.lastRoute) return;
  shell.lastRoute = text;
  set(shell.routeLabel, text);
}

void update() {
  engine& e = *shell.eng;
  e.resize(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  updateRoute();
  snapshotResult now = e.snapshot();
  // The caption and the enabled state follow the status text alone.
  if (now.status == shell.lastStatus) return;
  shell.lastStatus = now.status;
  set(shell.statusLabel, now.status);
  tooltip(now.status);
  set(shell.controlButton, now.mode == modeSending ? controlBack : controlLocal);
  EnableWindow(shell.controlButton, now.mode != modeIdle);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_CLOSE: ShowWindow(window, SW_HIDE); return 0;
    case WM_INPUT:
      readMouse(reinterpret_cast<HRAWINPUT>(lParam));
      return DefWindowProcW(window, message, wParam, lParam);
    case WM_COMMAND: command(LOWORD(wParam)); return 0;
    case WM_TIMER:
      systemTick();
      update();
      if (shell.updates.pollUpdate) shell.updates.pollUpdate();
      return 0;
    case trayMessage:
      if (lParam == WM_LBUTTONUP || lParam == WM_LBUTTONDBLCLK) show();
      else if (lParam == WM_RBUTTONUP) trayMenu(window);
      return 0;
    case injectMessage: {
      Event ev;
      if (shell.injections->take(ev)) shell.input.doInput(ev);
      return 0;
    }
    case WM_WTSSESSION_CHANGE: sessionChanged(wParam); return 0;
    case WM_POWERBROADCAST: powerChanged(wParam); return TRUE;
    default:
      if (message == shell.taskbarCreated && message != 0) {
        taskbarCreated();
        return 0;
      }
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// ---- The update conversation's window side ------------------------------------------------

bool mainWindowUpdates::dialog(const std::string& text, bool ask) {
  return updateDialog(shell.mainWindow.load(), text, ask);
}
void mainWindowUpdates::caption(const std::string& text) { set(shell.updateButton, text); }
void mainWindowUpdates::restoreControl() { shell.eng->action(true); }
void mainWindowUpdates::quit() { quitForUpdate(); }

// ---- Single instance, exit ------------------------------------------------------------

void alert(std::string_view text) { MessageBoxW(shell.mainWindow.load(), str(text), L"Quillmere", MB_OK | MB_ICONWARNING); }

instanceDecision decideInstance() {
  waitForPriorWindow(wideClass);
  HWND found = FindWindowW(wideClass.c_str(), nullptr);
  std::string title = found ? get(found) : std::string();
  return {selectWindow(reinterpret_cast<uintptr_t>(found), title,
                       [found] { return stopOlder(found, WPARAM(windowCommand::cmdExit), wideClass); }),
          found};
}

void exitApp() {
  // The Mac lets go of what it holds before the link closes; the hooks stay
  // meanwhile.
  shell.eng->letGo(exitSendLimit);
  shell.eng->enable(false);
  // Only this thread takes from the queue, so the drain never waits.
  Event ev;
  while (shell.injections->take(ev)) shell.input.doInput(ev);
  shell.input.doInput(Event{kindRelease, 0, 0});
  shell.keyboardHookHandle.reset();
  shell.mouseHookHandle.reset();
  shell.tray.remove();
  shell.desktopHook.reset();
  shell.sessions.end(shell.mainWindow.load());
  DestroyWindow(shell.mainWindow.load());
}

void quitForUpdate() { exitApp(); }

void platform(engine& e, injectionQueue& injections, updateSeam updates) {
  shell.eng = &e;
  shell.injections = &injections;
  shell.updates = std::move(updates);

  SetProcessDPIAware();
  useSystemDpi();

  auto [outcome, found] = decideInstance();
  if (outcome == instanceActivate) {
    shell.mainWindow.store(found, std::memory_order_release);
    show();
    return;
  }
  if (outcome == instanceRefuse) {
    alert(refusal);
    return;
  }

  if (const char* failure = createMainWindow()) {
    alert(failure);
    return;
  }
  if (!installInput()) {
    alert("无法启用系统键鼠钩子，请关闭后重新打开。");
    exitApp();
    return;
  }
  e.enable(true);
  shell.sessions = sessionNotifications::bound();
  watchSystem();
  update();
  HWND window = shell.mainWindow.load();
  SetTimer(window, uiTimer, uiPeriodMs, nullptr);
  show();

  MSG msg;
  while (int(GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    // Tab and Shift+Tab between the tab-stop controls.
    if (IsDialogMessageW(window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  Sleep(30);
}

}  // namespace quillmere
