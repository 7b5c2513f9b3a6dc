// Raw input packets and hook positions enter the engine's pipeline here.
#include "pointer/pointer_windows.h"

#include <string>
#include <mutex>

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

void readMouse(HRAWINPUT handle) {
  RAWINPUT packet;
  UINT size = sizeof(packet);
  if (mouseReading.rawData(handle, RID_INPUT, &packet, &size, sizeof(RAWINPUTHEADER)) != sizeof(packet)) return;
  if (packet.header.dwType != RIM_TYPEMOUSE || packet.header.dwSize != sizeof(packet)) return;
  const RAWMOUSE& m = packet.data.mouse;
  bool absolute = (m.usFlags & MOUSE_MOVE_ABSOLUTE) != 0;
  engine& e = *shell.eng;
  if (absolute || (m.lLastX == 0 && m.lLastY == 0)) {
    e.rawMove(m.lLastX, m.lLastY, absolute);
    return;
  }
  {
    std::lock_guard lock(e.mu);
    if (!e.sending) {
      POINT at;
      if (mouseReading.cursor(&at) && !e.receiving) e.cross(at.x, at.y, m.lLastX, m.lLastY);
      return;
    }
  }
  e.rawMove(m.lLastX, m.lLastY, false);
}

bool forwardMove(POINT point) {
  engine& e = *shell.eng;
  std::lock_guard lock(e.mu);
  POINT at;
  if (e.sending) {
    // Every move is swallowed while sending, so the pointer stays put and
    // the hook point minus its position is the motion since the last one.
    if (e.pointer.mode == sourceRaw) return true;
    if (mouseReading.cursor(&at)) e.hookMove(point.x - at.x, point.y - at.y, shell.rawRegistered);
    return true;
  }
  if (!mouseReading.cursor(&at)) return false;
  return e.cross(point.x, point.y, point.x - at.x, point.y - at.y);
}

void changeSpeed(int step) {
  auto speed = shell.eng->changeSpeed(step);
  if (!speed) {
    alert("无法保存指针速度，请检查配置目录。");
    return;
  }
  set(shell.speedLabel, std::to_string(*speed) + "%");
}

void updateRoute() {
  std::string_view text = routeText(shell.eng->route(), shell.rawRegistered);
  if (text == shell.lastRoute) return;
  shell.lastRoute = text;
  set(shell.routeLabel, text);
}

}  // namespace quillmere
