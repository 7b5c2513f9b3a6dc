// input_probe: watches this desktop's input from outside the program, for
// the end-to-end test of the receive direction. Started before the program
// and kept running until after it has ended, so that it can read what the
// program leaves pressed at exit. It hooks the mouse only: under Wine a
// process that had a low-level keyboard hook stops the other processes'
// keyboard hooks when it exits.
//
// Prints "ready" once its hook is in place, then, as they happen, one line
// per mouse input that carries the program's injected-input marker, in the
// terms of the frames that caused it:
//   move X Y        the pointer position the input leads to
//   button N D      button N (0 left .. 4 second extra) down (1) or up (0)
//   wheel A B       a horizontal (A) or vertical (B) wheel delta
// Reads commands on standard input, one per line:
//   held            answers "held C C ...": the virtual-key codes 1..255 that
//                   GetAsyncKeyState reads as down, ascending ("held" alone
//                   when none is)
//   quit            ends the probe, as does the end of standard input
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The program's dwExtraInfo on everything it injects ("QMINJECT").
constexpr ULONG_PTR injectedMarker = 0x514D494E4A454354;

std::mutex outMutex;

void say(const std::string& line) {
  std::lock_guard lock(outMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string mouseLine(WPARAM message, const MSLLHOOKSTRUCT& r) {
  const int data = int16_t(HIWORD(r.mouseData));
  switch (message) {
    case WM_MOUSEMOVE: return "move " + std::to_string(r.pt.x) + " " + std::to_string(r.pt.y);
    case WM_LBUTTONDOWN: return "button 0 1";
    case WM_LBUTTONUP: return "button 0 0";
    case WM_RBUTTONDOWN: return "button 1 1";
    case WM_RBUTTONUP: return "button 1 0";
    case WM_MBUTTONDOWN: return "button 2 1";
    case WM_MBUTTONUP: return "button 2 0";
    case WM_XBUTTONDOWN: return "button " + std::to_string(data + 2) + " 1";
    case WM_XBUTTONUP: return "button " + std::to_string(data + 2) + " 0";
    case WM_MOUSEWHEEL: return "wheel 0 " + std::to_string(data);
    case WM_MOUSEHWHEEL: return "wheel " + std::to_string(data) + " 0";
    default: return "mouse " + std::to_string(message);
  }
}

LRESULT CALLBACK mouseHook(int code, WPARAM wParam, LPARAM lParam) {
  const auto* r = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
  if (code == HC_ACTION && r->dwExtraInfo == injectedMarker) say(mouseLine(wParam, *r));
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

std::string held() {
  std::string line = "held";
  for (int vk = 1; vk < 256; ++vk)
    if (GetAsyncKeyState(vk) & 0x8000) line += " " + std::to_string(vk);
  return line;
}

// Answers the commands until "quit" or the end of input, then ends the
// hook thread's message loop.
void commands(DWORD hookThread) {
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin)) {
    const std::string line(buf, std::string(buf).find_last_not_of("\r\n") + 1);
    if (line == "quit") break;
    if (line == "held") say(held());
    else say("bad command " + line);
  }
  PostThreadMessageW(hookThread, WM_QUIT, 0, 0);
}

}  // namespace

int wmain() {
  _setmode(_fileno(stdout), _O_BINARY);  // "\n", not "\r\n", for the shell that reads it
  _setmode(_fileno(stdin), _O_BINARY);
  // The message queue exists before the reader could post to it.
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  HHOOK hook = SetWindowsHookExW(WH_MOUSE_LL, mouseHook, GetModuleHandleW(nullptr), 0);
  if (!hook) {
    say("no hook");
    return 1;
  }
  say("ready");
  std::thread reader(commands, GetCurrentThreadId());
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  UnhookWindowsHookEx(hook);
  reader.join();
  return 0;
}
