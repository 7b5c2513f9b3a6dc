// The Windows program: low-level input capture, the replay of received input,
// the main window with its controls and notification-area icon, the window
// procedure, the single-instance decision and the orderly exit.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "core/injection.h"
#include "platform/utf16_windows.h"
#include "shell/owners_windows.h"
#include "update/flow.h"
#include "version/version.h"

namespace quillmere {

// The Windows records exactly as the 64-bit system lays them out.
static_assert(sizeof(INPUT) == 40);
static_assert(offsetof(INPUT, ki.wVk) == 8 && offsetof(INPUT, ki.dwFlags) == 12 &&
              offsetof(INPUT, ki.time) == 16 && offsetof(INPUT, ki.dwExtraInfo) == 24);
static_assert(offsetof(INPUT, mi.dx) == 8 && offsetof(INPUT, mi.mouseData) == 16 &&
              offsetof(INPUT, mi.dwFlags) == 20 && offsetof(INPUT, mi.time) == 24 &&
              offsetof(INPUT, mi.dwExtraInfo) == 32);
static_assert(sizeof(NOTIFYICONDATAW) == 976);
static_assert(offsetof(NOTIFYICONDATAW, szTip) == 40 && sizeof(NOTIFYICONDATAW::szTip) == 256);
static_assert(sizeof(WNDCLASSEXW) == 80);
static_assert(sizeof(MSG) == 48);
static_assert(sizeof(KBDLLHOOKSTRUCT) == 24 && sizeof(MSLLHOOKSTRUCT) == 32);

// ---- Capture -----------------------------------------------------------------

// Fills dwExtraInfo of everything the program injects, so its own hooks let
// it through.
constexpr ULONG_PTR injectedMarker = 0x514D494E4A454354;  // "QMINJECT"

// The event a keyboard hook notification hands to capture, or none when it
// is passed on untouched. `record` is read only for hook code 0.
std::optional<Event> keyEvent(int code, const KBDLLHOOKSTRUCT* record);

// What a mouse hook notification asks for.
struct mouseAction {
  // Passed on untouched, a move for the pointer pipeline, or an event to capture.
  enum class verdict : uint8_t { passOn, move, capture };
  verdict what = verdict::passOn;
  Event ev{};  // for capture
};
mouseAction mouseEvent(int code, WPARAM message, const MSLLHOOKSTRUCT* record);

// The pointer's two entries: one WM_INPUT packet's relative deltas feed the
// pipeline while sending and test the shared edge otherwise; a hook move at
// `point` returns true when the hook swallows it.
void readMouse(HRAWINPUT handle);
bool forwardMove(POINT point);

// The hook procedures: one engine call at most, no waiting, no allocation.
LRESULT CALLBACK keyHook(int code, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK mouseProc(int code, WPARAM wParam, LPARAM lParam);
LRESULT next(int code, WPARAM wParam, LPARAM lParam);

// ---- Injection -----------------------------------------------------------------

// Replays received events with SendInput, one INPUT record per call, and
// remembers which keys and buttons it holds down so that kindRelease can let
// go of all of them. UI thread only. The Windows calls come in as functions
// so that tests can record the records instead of injecting them.
class injector {
 public:
  using sendFn = UINT(WINAPI*)(UINT count, LPINPUT inputs, int size);
  using metricFn = int(WINAPI*)(int index);
  using mapFn = UINT(WINAPI*)(UINT code, UINT mapType);
  explicit injector(sendFn send = SendInput, metricFn metric = GetSystemMetrics, mapFn map = MapVirtualKeyW);

  void doInput(const Event& ev);
  void keyInput(int32_t code, bool down);
  void mouseInput(uint32_t flags, int32_t x, int32_t y, uint32_t data);

 private:
  void button(int32_t number, bool down);

  sendFn send_;
  metricFn metric_;
  mapFn map_;
  std::array<bool, 256> injectedKeys_{};
  std::array<bool, 5> injectedButtons_{};
};

// ---- Shell -----------------------------------------------------------------------

constexpr UINT trayMessage = WM_APP + 2;
constexpr UINT injectMessage = WM_APP + 3;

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

// The window's side of the update conversation: the update dialogs owned by
// the main window, the update button's caption, the engine's restore, and
// the exit once the new version runs.
class mainWindowUpdates final : public updateWindow {
 public:
  bool dialog(const std::string& text, bool ask) override;
  void caption(const std::string& text) override;
  void restoreControl() override;
  void quit() override;
};

// The update button's two entries, over the program's one update
// conversation; an empty one does nothing.
struct updateSeam {
  std::function<void()> startCheck;
  std::function<void()> pollUpdate;
};

// ---- What the system does behind the program's back ------------------------

// Where the input is, as the name of the input desktop tells: on this
// program's desktop, on the screen saver's, on the secure desktop (the
// Ctrl+Alt+Del screen, a UAC prompt, the lock screen: "Winlogon", or one this
// program cannot even open), or on another.
enum class inputPlace : uint8_t { here, screenSaver, secure, elsewhere };
// `input` is the input desktop's name, none when it cannot be opened;
// `own` the name of this program's desktop.
inputPlace placeOf(const std::optional<std::wstring>& input, std::wstring_view own);
// The input desktop's name, none when it cannot be opened.
std::optional<std::wstring> inputDesktopName();
// The name of the desktop this thread's windows are on.
std::wstring ownDesktopName();

// The session notifications (lock, unlock, connect, disconnect), bound by
// name from wtsapi32, which the program does not link. The system can refuse
// the registration early at logon; it is asked again on later ticks.
struct sessionNotifications {
  using registerFn = BOOL(WINAPI*)(HWND window, DWORD flags);
  using unregisterFn = BOOL(WINAPI*)(HWND window);
  registerFn registerFor = nullptr;
  unregisterFn unregisterFor = nullptr;
  bool registered = false;

  static sessionNotifications bound();  // both entries looked up; none when missing
  void tryRegister(HWND window);        // once it has worked, nothing more
  void end(HWND window);                // undoes a registration that worked
};

// The shell's process-wide state. Written on the UI thread only; other
// threads read `mainWindow` alone, to post injectMessage.
struct shellState {
  std::atomic<HWND> mainWindow{};
  HINSTANCE instance{};
  int dpi = 96;
  fontHandle normalFont;
  fontHandle boldFont;
  HWND statusLabel{};
  HWND hostField{};
  HWND codeField{};
  HWND showCodeBox{};
  HWND controlButton{};
  HWND speedLabel{};
  HWND routeLabel{};
  HWND updateButton{};
  hookHandle keyboardHookHandle;
  hookHandle mouseHookHandle;
  bool rawRegistered = false;
  trayIcon tray;
  UINT taskbarCreated = 0;  // sent to every top-level window when the taskbar is made anew
  eventHookHandle desktopHook;
  sessionNotifications sessions;
  // The input desktop's name; tests answer for the system.
  std::optional<std::wstring> (*inputDesktop)() = inputDesktopName;
  std::string lastStatus;
  std::string lastRoute;  // the route label's text, written once per change

  engine* eng = nullptr;
  injectionQueue* injections = nullptr;
  injector input;
  updateSeam updates;
};
extern shellState shell;

// The class name and the current title in UTF-16, converted once.
extern const std::wstring wideClass;
extern const std::wstring wideTitle;

// The wake of the injection queue: posts injectMessage to the main window.
void postInject();

int scale(int v);
HFONT makeFont(int size, int weight);
HWND child(const wchar_t* cls, std::string_view text, int id, int x, int y, int w, int h, DWORD style,
           HFONT font);
HWND label(std::string_view text, int x, int y, int w, int h, HFONT font);
HWND btn(std::string_view text, int id, int x, int y, int w, int h);
void set(HWND window, std::string_view text);
std::string get(HWND window);

// The speed buttons: saves the stepped speed and shows it, or warns.
void changeSpeed(int step);
// Writes the route label when its text changes.
void updateRoute();

void alert(std::string_view text);
void show();
void update();
void tooltip(std::string_view status);
LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The single-instance decision up to its outcome; `found` is the running
// copy's window.
struct instanceDecision {
  instanceOutcome outcome;
  HWND found;
};
instanceDecision decideInstance();

// The class, the main window, the fonts, the controls filled from the engine's
// settings and the tray icon. Returns the failure's alert text, or null when
// all is in place.
const char* createMainWindow();
// Both low-level hooks and raw mouse input; false when a hook is missing.
bool installInput();
// The desktop-switch event hook, the session notifications and the taskbar's
// re-creation, watched from the UI thread.
void watchSystem();
// Looks where the input is and lets go, or takes the input back: the entry
// of the desktop-switch event hook, and of the 320 ms refresh where that
// event does not come.
void CALLBACK desktopSwitched(HWINEVENTHOOK hook, DWORD event, HWND window, LONG object, LONG child,
                              DWORD thread, DWORD time);
// The refresh's part: where the input is, and the session registration
// until the system grants it.
void systemTick();
// WM_WTSSESSION_CHANGE, WM_POWERBROADCAST and "TaskbarCreated".
void sessionChanged(WPARAM change);
void powerChanged(WPARAM event);
void taskbarCreated();

void exitApp();
// Ends this process through exitApp once the new version runs.
void quitForUpdate();

// The whole shell: decision, window, hooks, engine on, timer, message loop.
void platform(engine& e, injectionQueue& injections, updateSeam updates);

}  // namespace quillmere
