// One INPUT record per event, and the keys and buttons it leaves held.
#include "shell/injector_windows.h"

namespace quillmere {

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

}  // namespace quillmere
