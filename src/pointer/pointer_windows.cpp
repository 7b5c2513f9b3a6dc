// Raw input packets and hook positions, read for the engine's pipeline.
#include "pointer/pointer_windows.h"

namespace quillmere {

static_assert(sizeof(RAWINPUT) == 48 && sizeof(RAWINPUTHEADER) == 24);

mouseReaders mouseReading;

bool registerMouse(HWND window) {
  RAWINPUTDEVICE device{};
  device.usUsagePage = 1;  // generic desktop
  device.usUsage = 2;      // mouse
  device.dwFlags = RIDEV_INPUTSINK;
  device.hwndTarget = window;
  return RegisterRawInputDevices(&device, 1, sizeof(device)) != 0;
}

std::optional<rawMouseMotion> mouseMotion(HRAWINPUT handle) {
  RAWINPUT packet;
  UINT size = sizeof(packet);
  if (mouseReading.rawData(handle, RID_INPUT, &packet, &size, sizeof(RAWINPUTHEADER)) != sizeof(packet)) return {};
  if (packet.header.dwType != RIM_TYPEMOUSE || packet.header.dwSize != sizeof(packet)) return {};
  const RAWMOUSE& m = packet.data.mouse;
  return rawMouseMotion{m.lLastX, m.lLastY, (m.usFlags & MOUSE_MOVE_ABSOLUTE) != 0};
}

bool readCursor(int32_t& x, int32_t& y) {
  POINT at;
  if (!mouseReading.cursor(&at)) return false;
  x = at.x;
  y = at.y;
  return true;
}

}  // namespace quillmere
