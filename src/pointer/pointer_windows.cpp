// Raw input packets and hook positions enter the engine's pipeline here.
#include "pointer/pointer_windows.h"

#include <string>

#include "shell/shell_windows.h"

namespace quillmere {

static_assert(sizeof(RAWINPUT) == 48 && sizeof(RAWINPUTHEADER) == 24);

mouseReaders mouseReading;

bool registerMouse() {
  RAWINPUTDEVICE device{};
  device.usUsagePage = 1;  // generic desktop
  device.usUsage = 2;      // mouse
  device.dwFlags = RIDEV_INPUTSINK;
  device.hwndTarget = shell.mainWindow.load();
  return RegisterRawInputDevices(&device, 1, sizeof(device)) != 0;
}

namespace {

bool readCursor(int32_t& x, int32_t& y) {
  POINT at;
  if (!mouseReading.cursor(&at)) return false;
  x = at.x;
  y = at.y;
  return true;
}

}  // namespace

void readMouse(HRAWINPUT handle) {
  RAWINPUT packet;
  UINT size = sizeof(packet);
  if (mouseReading.rawData(handle, RID_INPUT, &packet, &size, sizeof(RAWINPUTHEADER)) != sizeof(packet)) return;
  if (packet.header.dwType != RIM_TYPEMOUSE || packet.header.dwSize != sizeof(packet)) return;
  const RAWMOUSE& m = packet.data.mouse;
  shell.eng->rawMotion(m.lLastX, m.lLastY, (m.usFlags & MOUSE_MOVE_ABSOLUTE) != 0, readCursor);
}

bool forwardMove(POINT point) { return shell.eng->hookMotion(point.x, point.y, readCursor, shell.rawRegistered); }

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

}  // namespace quillmere
