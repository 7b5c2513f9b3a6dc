// The hook records read as the peer's events: sided modifiers, buttons by
// message, wheel deltas from the high word.
#include "shell/capture_windows.h"

#include <algorithm>

#include "shell/injector_windows.h"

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

}  // namespace quillmere
