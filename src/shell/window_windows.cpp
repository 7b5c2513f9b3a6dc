// The main window, its class and fonts, the helpers that make its controls,
// and the texts of Windows' own calls.
#include "shell/window_windows.h"

#include <algorithm>
#include <iterator>

#include "platform/utf16_windows.h"
#include "version/version.h"

namespace quillmere {

const std::wstring wideClass = wide(windowClass);
const std::wstring wideTitle = wide(windowTitle);

namespace {

constexpr DWORD mainStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

}  // namespace

// ---- Texts ---------------------------------------------------------------------

void set(HWND window, std::string_view text) { SetWindowTextW(window, str(text)); }

std::string get(HWND window) {
  wchar_t buffer[256] = {};
  GetWindowTextW(window, buffer, int(std::size(buffer)));
  return narrow(std::wstring_view(buffer, std::find(std::begin(buffer), std::end(buffer), L'\0')));
}

// ---- Controls ------------------------------------------------------------------

int shellWindow::scale(int v) const { return (v * dpi_ + 48) / 96; }

HFONT shellWindow::makeFont(int size, int weight) const {
  return CreateFontW(-scale(size), 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, L"Microsoft YaHei UI");
}

HWND shellWindow::child(const wchar_t* cls, std::string_view text, int id, int x, int y, int w, int h, DWORD style,
                        HFONT font) const {
  HWND made = CreateWindowExW(0, cls, str(text), style | WS_CHILD | WS_VISIBLE, scale(x), scale(y), scale(w),
                              scale(h), mainWindow(), reinterpret_cast<HMENU>(INT_PTR(id)), instance_, nullptr);
  SendMessageW(made, WM_SETFONT, reinterpret_cast<WPARAM>(font), 1);
  return made;
}

HWND shellWindow::label(std::string_view text, int x, int y, int w, int h, HFONT font) const {
  return child(L"STATIC", text, 0, x, y, w, h, SS_LEFT, font);
}

HWND shellWindow::btn(std::string_view text, int id, int x, int y, int w, int h) const {
  return child(L"BUTTON", text, id, x, y, w, h, WS_TABSTOP, normalFont_.get());
}

// ---- The window ------------------------------------------------------------------

const char* shellWindow::create(HINSTANCE instance, HICON icon, WNDPROC proc) {
  instance_ = instance;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = 0;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance_;
  wc.hIcon = icon;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(INT_PTR(COLOR_BTNFACE + 1));
  wc.lpszClassName = wideClass.c_str();
  wc.hIconSm = icon;
  if (!RegisterClassExW(&wc)) return "窗口初始化失败";

  HWND window = CreateWindowExW(0, wideClass.c_str(), wideTitle.c_str(), mainStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                scale(524), scale(494), nullptr, nullptr, instance_, nullptr);
  if (!window) return "无法创建窗口";
  mainWindow_.store(window, std::memory_order_release);

  normalFont_.reset(makeFont(15, 400));
  boldFont_.reset(makeFont(21, 600));
  return nullptr;
}

void shellWindow::adopt(HWND found) { mainWindow_.store(found, std::memory_order_release); }

void shellWindow::show() const {
  HWND window = mainWindow();
  ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
}

}  // namespace quillmere
