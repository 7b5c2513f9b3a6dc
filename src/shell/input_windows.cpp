// The two low-level hooks and the replay of received input.
#include <algorithm>

#include "shell/shell_windows.h"
#include "pointer/pointer_windows.h"

namespace quillmere {

namespace {

constexpr DWORD extendedFlag = LLKHF_EXTENDED;  // 0x01
constexpr DWORD keyInjectedFlag = LLKHF_INJECTED;  // 0x10
constexpr DWORD upFlag = LLKHF_UP;  // 0x80
constexpr DWORD mouseInjectedFlag = LLMHF_INJECTED;  // 0x01
constexpr DWORD rightShiftScan = 0x36;
// The peer ends the link on a key code beyond a byte and on a wheel delta
// beyond maxDelta, so such records never become events.
constexpr DWORD lastKeyCode = 0xFF;

// Shift, Ctrl and Alt always travel as their sided codes.
int32_t sided(DWORD vk, DWORD scan, DWORD flags) {
  switch (vk) {
    case VK_SHIFT: return scan == rightShiftScan ? VK_RSHIFT : VK_LSHIFT;
    case VK_CONTROL: return VK_LCONTROL + int32_t(flags & extendedFlag);
    case VK_MENU: return VK_LMENU + int32_t(flags & extendedFlag);
    default: return int32_t(vk);
  }
}

// The wheel delta of the high word; -32768 travels as -32767.
int32_t wheelDelta(DWORD mouseData) { return std::max(int32_t(int16_t(HIWORD(mouseData))), -maxDelta); }

}  // namespace

std::optional<Event> keyEvent(int code, const KBDLLHOOKSTRUCT* r) {
  if (code != HC_ACTION) return std::nullopt;
  if ((r->flags & keyInjectedFlag) || r->dwExtraInfo == injectedMarker) return std::nullopt;
  if (r->vkCode > lastKeyCode) return std::nullopt;
  return Event{kindKey, sided(r->vkCode, r->scanCode, r->flags), (r->flags & upFlag) ? 0 : 1};
}

mouseAction mouseEvent(int code, WPARAM message, const MSLLHOOKSTRUCT* r) {
  if (code != HC_ACTION) return {};
  if ((r->flags & mouseInjectedFlag) || r->dwExtraInfo == injectedMarker) return {};
  auto take = [](frameKind kind, int32_t a, int32_t b) {
    return mouseAction{mouseAction::verdict::capture, Event{kind, a, b}};
  };
  switch (message) {
    case WM_MOUSEMOVE: return {mouseAction::verdict::move};
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP: {
      int32_t n = int32_t(message - WM_LBUTTONDOWN);
      return take(kindButton, n / 3, n % 3 == 0 ? 1 : 0);
    }
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP: {
      // Only XBUTTON1 and XBUTTON2 exist; another number names no button.
      WORD which = HIWORD(r->mouseData);
      if (which != XBUTTON1 && which != XBUTTON2) return {};
      return take(kindButton, int32_t(which) + 2, message == WM_XBUTTONDOWN ? 1 : 0);
    }
    case WM_MOUSEWHEEL: return take(kindWheel, 0, wheelDelta(r->mouseData));
    case WM_MOUSEHWHEEL: return take(kindWheel, wheelDelta(r->mouseData), 0);
    default: return {};  // double clicks and anything else
  }
}

void readMouse(HRAWINPUT handle) {
  if (auto m = mouseMotion(handle)) shell.eng->rawMotion(m->dx, m->dy, m->absolute, readCursor);
}

bool forwardMove(POINT point) { return shell.eng->hookMotion(point.x, point.y, readCursor, shell.rawRegistered); }

LRESULT next(int code, WPARAM wParam, LPARAM lParam) { return CallNextHookEx(nullptr, code, wParam, lParam); }

LRESULT CALLBACK keyHook(int code, WPARAM wParam, LPARAM lParam) {
  auto ev = keyEvent(code, reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam));
  if (ev && shell.eng->capture(*ev)) return 1;
  return next(code, wParam, lParam);
}

LRESULT CALLBACK mouseProc(int code, WPARAM wParam, LPARAM lParam) {
  auto* r = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
  mouseAction act = mouseEvent(code, wParam, r);
  bool swallow = false;
  if (act.what == mouseAction::verdict::move) swallow = forwardMove(r->pt);
  else if (act.what == mouseAction::verdict::capture) swallow = shell.eng->capture(act.ev);
  return swallow ? 1 : next(code, wParam, lParam);
}

// ---- Injection -----------------------------------------------------------------

namespace {

// The down flag of each button; its up flag is the next bit.
constexpr std::array<uint32_t, 5> downFlag = {
    MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_XDOWN, MOUSEEVENTF_XDOWN};

// The centre of pixel v of a `size`-pixel axis in absolute input's 0..65535.
int32_t normalized(int32_t v, int32_t size) { return int32_t((int64_t(v) * 65536 + 32768) / size); }

}  // namespace

injector::injector(sendFn send, metricFn metric, mapFn map) : send_(send), metric_(metric), map_(map) {}

void injector::doInput(const Event& ev) {
  switch (ev.Kind) {
    case kindRelease: {
      // Copies first: the replays below clear the flags they walk over.
      auto keys = injectedKeys_;
      for (int32_t code = 0; code < 256; ++code)
        if (keys[size_t(code)]) keyInput(code, false);
      auto buttons = injectedButtons_;
      for (int32_t b = 0; b < 5; ++b)
        if (buttons[size_t(b)]) button(b, false);
      break;
    }
    case kindKey: keyInput(ev.A, ev.B != 0); break;
    case kindMove: mouseInput(MOUSEEVENTF_MOVE, ev.A, ev.B, 0); break;
    case kindButton: button(ev.A, ev.B != 0); break;
    case kindWheel:
      if (ev.A != 0) mouseInput(MOUSEEVENTF_HWHEEL, 0, 0, uint32_t(ev.A));
      if (ev.B != 0) mouseInput(MOUSEEVENTF_WHEEL, 0, 0, uint32_t(ev.B));
      break;
    case kindPosition: {
      int w = metric_(SM_CXSCREEN), h = metric_(SM_CYSCREEN);
      if (w > 0 && h > 0)
        mouseInput(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, normalized(ev.A, w), normalized(ev.B, h), 0);
      break;
    }
    default: break;
  }
}

void injector::button(int32_t number, bool down) {
  if (uint32_t(number) >= downFlag.size()) return;
  uint32_t flags = down ? downFlag[size_t(number)] : downFlag[size_t(number)] << 1;
  mouseInput(flags, 0, 0, number >= 3 ? uint32_t(number - 2) : 0);
  injectedButtons_[size_t(number)] = down;
}

void injector::keyInput(int32_t code, bool down) {
  if (uint32_t(code) - 1 >= 255) return;  // outside 1..255
  // The scan code, with 0xE0 or 0xE1 in the high byte for extended keys.
  UINT s = map_(UINT(code), MAPVK_VK_TO_VSC_EX);
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = WORD(code);
  in.ki.wScan = WORD(s & 0xFF);
  in.ki.dwFlags = ((s & 0xFF00) == 0xE000 ? KEYEVENTF_EXTENDEDKEY : 0) | (down ? 0 : KEYEVENTF_KEYUP);
  in.ki.time = 0;
  in.ki.dwExtraInfo = injectedMarker;
  send_(1, &in, sizeof(INPUT));
  injectedKeys_[size_t(code)] = down;
}

void injector::mouseInput(uint32_t flags, int32_t x, int32_t y, uint32_t data) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = x;
  in.mi.dy = y;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  in.mi.time = 0;
  in.mi.dwExtraInfo = injectedMarker;
  send_(1, &in, sizeof(INPUT));
}

void postInject() { PostMessageW(shell.mainWindow.load(std::memory_order_acquire), injectMessage, 0, 0); }

}  // namespace quillmere
