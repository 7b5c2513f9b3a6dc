// window_probe: looks at the running program from outside, as another
// Windows process would, for the end-to-end test. Finds the program's main
// window by its class and then, by the command given:
//   state     "visible V", "foreground F", "client X Y W H" (the client area
//             on the screen) and "frame X Y W H" (the whole window)
//   controls  one line per child control in creation order:
//             "control CLASS ID X Y W H ENABLED TEXT", client coordinates
//   tray      "tray V N": whether a tray window is shown, and how many
//             icons it holds (-1 when it cannot tell)
//   exit      posts the exit command (WM_COMMAND 104), as a newer copy does
//   hide      posts WM_CLOSE, which hides the window
//   move X Y  puts the window's top-left corner at (X, Y) on the screen, as
//             dragging its caption would
//   click ID  clicks the child button ID (BM_CLICK) and returns once the
//             program has handled the click
//   mask ID   "mask C": the password character of the child edit ID as a
//             number, 0 when its text shows
//   alert     "alert TEXT": the text of the program's open warning box
//             (caption "Quillmere", found whatever the class argument), then
//             answers it with OK
//   other TITLE  makes a window of the class with that title, standing for
//             another copy of the program, and keeps it until it is closed
// Prints UTF-8. Exit code 0, or 1 when the window or the child is not found
// or a message to it fails, 2 on bad arguments.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr UINT cmdExit = 104;
constexpr UINT textTimeoutMs = 2000;
// A click runs the program's command; a loaded machine may take a while.
constexpr UINT clickTimeoutMs = 10000;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// A window's text through WM_GETTEXT, which the system carries across
// processes; a hung window gives an empty text rather than a hung probe.
std::string textOf(HWND w) {
  wchar_t buf[512] = {};
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG,
                           textTimeoutMs, &got))
    return {};
  return narrow(std::wstring_view(buf, size_t(got)));
}

std::string rectText(const RECT& r) {
  return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + " " +
         std::to_string(r.bottom - r.top);
}

void state(HWND w) {
  RECT client{}, frame{};
  GetClientRect(w, &client);
  MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&client), 2);
  GetWindowRect(w, &frame);
  say("visible " + std::to_string(IsWindowVisible(w) ? 1 : 0));
  say("foreground " + std::to_string(GetForegroundWindow() == w ? 1 : 0));
  say("client " + rectText(client));
  say("frame " + rectText(frame));
}

// Children come first-made first (GW_HWNDNEXT from GW_CHILD runs in
// creation order for controls made without a Z-order change).
void controls(HWND w) {
  for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    wchar_t cls[64] = {};
    GetClassNameW(c, cls, int(std::size(cls)));
    RECT r{};
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
    say("control " + narrow(cls) + " " + std::to_string(GetDlgCtrlID(c)) + " " + rectText(r) + " " +
        std::to_string(IsWindowEnabled(c) ? 1 : 0) + " " + textOf(c));
  }
}

// Wine's own notification area, used when the X desktop offers none: a
// top-level window with one child window per icon.
void tray() {
  HWND t = FindWindowW(L"__winex11_standalone_tray", nullptr);
  if (!t) {
    say("tray 0 -1");
    return;
  }
  int icons = 0;
  for (HWND c = GetWindow(t, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (IsWindowVisible(c)) ++icons;
  say("tray " + std::to_string(IsWindowVisible(t) ? 1 : 0) + " " + std::to_string(icons));
}

// A message to child ID that the program handles before the call returns.
bool sendToChild(HWND w, const wchar_t* id, UINT message, UINT timeoutMs, DWORD_PTR& result) {
  HWND c = GetDlgItem(w, _wtoi(id));
  return c && SendMessageTimeoutW(c, message, 0, 0, SMTO_ABORTIFHUNG, timeoutMs, &result);
}

// The static control of a message box that holds its text.
constexpr int boxTextId = 0xFFFF;

int alert() {
  HWND box = FindWindowW(L"#32770", L"Quillmere");
  if (!box) {
    say("no box");
    return 1;
  }
  say("alert " + textOf(GetDlgItem(box, boxTextId)));
  return PostMessageW(box, WM_COMMAND, IDOK, 0) ? 0 : 1;
}

LRESULT CALLBACK otherProc(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(w, message, wp, lp);
}

int other(const wchar_t* cls, const wchar_t* title) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = otherProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls;
  if (!RegisterClassExW(&wc)) return 1;
  if (!CreateWindowExW(0, cls, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr, wc.hInstance, nullptr))
    return 1;
  say("other");
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // "\n", not "\r\n", for the shell that reads it
  const std::wstring_view what = argc >= 3 ? argv[2] : L"";
  const int args = what == L"move" ? 5 : what == L"click" || what == L"mask" || what == L"other" ? 4 : 3;
  if (argc != args) {
    std::fputs("usage: window_probe CLASS state|controls|tray|exit|hide|move X Y|click ID|mask ID|alert|other TITLE\n",
               stderr);
    return 2;
  }
  if (what == L"tray") {
    tray();
    return 0;
  }
  if (what == L"alert") return alert();
  if (what == L"other") return other(argv[1], argv[3]);
  HWND w = FindWindowW(argv[1], nullptr);
  if (!w) {
    say("no window");
    return 1;
  }
  if (what == L"state") state(w);
  else if (what == L"controls") controls(w);
  else if (what == L"exit") return PostMessageW(w, WM_COMMAND, cmdExit, 0) ? 0 : 1;
  else if (what == L"hide") return PostMessageW(w, WM_CLOSE, 0, 0) ? 0 : 1;
  else if (what == L"move")
    return SetWindowPos(w, nullptr, _wtoi(argv[3]), _wtoi(argv[4]), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE) ? 0 : 1;
  else if (what == L"click") {
    DWORD_PTR ignored = 0;
    return sendToChild(w, argv[3], BM_CLICK, clickTimeoutMs, ignored) ? 0 : 1;
  } else if (what == L"mask") {
    DWORD_PTR c = 0;
    if (!sendToChild(w, argv[3], EM_GETPASSWORDCHAR, textTimeoutMs, c)) return 1;
    say("mask " + std::to_string(c));
  } else return 2;
  return 0;
}
