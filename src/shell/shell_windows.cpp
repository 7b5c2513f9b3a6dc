// The owner of the shell's parts: the window procedure with its commands and
// the tray menu, the single-instance decision, the exit and the message
// loop, all on the UI thread.
#include "shell/shell_windows.h"

#include <atomic>
#include <utility>

#include "pairing/exchange.h"
#include "platform/paths.h"
#include "platform/utf16_windows.h"
#include "update/update_windows.h"

namespace quillmere {

namespace {

// The owner the callbacks reach, published while one runs. The wake reads
// it on other threads.
std::atomic<desktopShell*> published{nullptr};

constexpr int iconResource = 2;
constexpr UINT_PTR uiTimer = 1;
constexpr UINT uiPeriodMs = 320;
constexpr wchar_t passwordChar = 0x25CF;  // ●

// GetDpiForSystem where the system has it, else 0.
UINT systemDpi() {
  using dpiFn = UINT(WINAPI*)();
  auto found = GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem");
  return found ? reinterpret_cast<dpiFn>(reinterpret_cast<void*>(found))() : 0;
}

}  // namespace

desktopShell* liveShell() { return published.load(std::memory_order_acquire); }

publishedShell::publishedShell(desktopShell& owner) { published.store(&owner, std::memory_order_release); }
publishedShell::~publishedShell() { published.store(nullptr, std::memory_order_release); }

desktopShell::desktopShell(engine& e, injectionQueue& injections, updateSeam updates, const shellCalls& calls)
    : eng_(e),
      updates_(std::move(updates)),
      tray_(calls.notify),
      input_(e, injections, calls.input),
      system_(e, input_, calls.system) {}

// ---- Commands ----------------------------------------------------------------------

void desktopShell::saveAndConnect() {
  Config cfg = eng_.snapshot().cfg;
  cfg.Host = normalize(get(window_.hostField()));
  cfg.Secret = normalize(get(window_.codeField()));
  if (auto done = eng_.configure(cfg); !done) {
    alert(done.error().text);
    return;
  }
  set(window_.codeField(), cfg.Secret);
}

void desktopShell::showCode() const {
  // An automatic check box: its state has already changed.
  LRESULT state = SendMessageW(window_.showCodeBox(), BM_GETCHECK, 0, 0);
  SendMessageW(window_.codeField(), EM_SETPASSWORDCHAR, state == BST_CHECKED ? 0 : passwordChar, 0);
  InvalidateRect(window_.codeField(), nullptr, TRUE);
}

void desktopShell::trayMenu(HWND window) const {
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

void desktopShell::command(WORD id) {
  using enum windowCommand;
  switch (windowCommand(id)) {
    case cmdConnect: saveAndConnect(); break;
    case cmdToggle: eng_.action(false); break;
    case cmdRestore: eng_.action(true); break;
    case cmdExit: exitApp(); return;
    case cmdShow: window_.show(); break;
    case cmdShowCode: showCode(); break;
    case cmdSlower: changeSpeed(-10); break;
    case cmdFaster: changeSpeed(10); break;
    case cmdCheckUpdate:
      if (updates_.startCheck) updates_.startCheck();
      break;
    default: break;  // the edit fields' notifications and unknown ids
  }
  // No refresh while the controls are still being made.
  if (window_.controlButton()) update();
}

// ---- Window procedure -----------------------------------------------------------------

LRESULT desktopShell::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_CLOSE: ShowWindow(window, SW_HIDE); return 0;
    case WM_INPUT:
      input_.readMouse(reinterpret_cast<HRAWINPUT>(lParam));
      return DefWindowProcW(window, message, wParam, lParam);
    case WM_COMMAND: command(LOWORD(wParam)); return 0;
    case WM_TIMER:
      system_.tick(window_.mainWindow());
      update();
      if (updates_.pollUpdate) updates_.pollUpdate();
      return 0;
    case trayMessage:
      if (lParam == WM_LBUTTONUP || lParam == WM_LBUTTONDBLCLK) window_.show();
      else if (lParam == WM_RBUTTONUP) trayMenu(window);
      return 0;
    case injectMessage: input_.replayNext(); return 0;
    case WM_WTSSESSION_CHANGE: system_.sessionChanged(wParam); return 0;
    case WM_POWERBROADCAST: system_.powerChanged(wParam); return TRUE;
    default:
      if (system_.isTaskbarCreated(message)) {
        tray_.addAgain();
        return 0;
      }
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

namespace {

// The main window's procedure. Without a shell it still ends the message
// loop on WM_DESTROY and leaves everything else to DefWindowProcW.
LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (desktopShell* live = liveShell()) return live->procedure(window, message, wParam, lParam);
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

// ---- Single instance, start, exit ----------------------------------------------------

void desktopShell::alert(std::string_view text) const {
  MessageBoxW(window_.mainWindow(), str(text), L"Quillmere", MB_OK | MB_ICONWARNING);
}

instanceDecision decideInstance() {
  waitForPriorWindow(wideClass);
  HWND found = FindWindowW(wideClass.c_str(), nullptr);
  std::string title = found ? get(found) : std::string();
  return {selectWindow(reinterpret_cast<uintptr_t>(found), title,
                       [found] { return stopOlder(found, WPARAM(windowCommand::cmdExit), wideClass); }),
          found};
}

const char* desktopShell::createMainWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(iconResource));
  if (!icon) icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  if (const char* failure = window_.create(instance, icon, windowProc)) return failure;
  window_.makeControls(eng_.snapshot().cfg);
  tray_.add(window_.mainWindow(), icon);
  return nullptr;
}

void desktopShell::exitApp() {
  // The Mac lets go of what it holds before the link closes; the hooks stay
  // meanwhile.
  eng_.letGoBeforeExit(exitSendLimit);
  eng_.enable(false);
  input_.replayQueued();
  input_.doInput(Event{kindRelease, 0, 0});
  input_.unhook();
  tray_.remove();
  system_.stop(window_.mainWindow());
  DestroyWindow(window_.mainWindow());
}

void desktopShell::run() {
  SetProcessDPIAware();
  if (UINT dpi = systemDpi()) window_.useDpi(int(dpi));

  auto [outcome, found] = decideInstance();
  if (outcome == instanceActivate) {
    window_.adopt(found);
    window_.show();
    return;
  }
  if (outcome == instanceRefuse) {
    alert(refusalText(programFileName()));
    return;
  }

  if (const char* failure = createMainWindow()) {
    alert(failure);
    return;
  }
  if (!input_.install(window_.instance())) {
    alert("无法启用系统键鼠钩子，请关闭后重新打开。");
    exitApp();
    return;
  }
  input_.registerRaw(window_.mainWindow());
  eng_.enable(true);
  system_.watch(window_.mainWindow());
  update();
  HWND window = window_.mainWindow();
  SetTimer(window, uiTimer, uiPeriodMs, nullptr);
  window_.show();

  MSG msg;
  while (int(GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    // Tab and Shift+Tab between the tab-stop controls.
    if (IsDialogMessageW(window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  Sleep(30);
}

void platform(engine& e, injectionQueue& injections, updateSeam updates) {
  shellCalls calls;
  calls.system = systemCalls::bound();
  desktopShell owner(e, injections, std::move(updates), calls);
  publishedShell live(owner);
  owner.run();
}

}  // namespace quillmere
