// The status refresh: the engine's screen size, the route label, and the
// status line with the tip and the control button when the status text
// changes; and the speed label the speed buttons change.
#include "shell/shell_windows.h"

#include <string>

#include "pointer/pointer.h"

namespace quillmere {

void desktopShell::changeSpeed(int step) {
  auto speed = eng_.changeSpeed(step);
  if (!speed) {
    alert("无法保存指针速度，请检查配置目录。");
    return;
  }
  set(window_.speedLabel(), std::to_string(*speed) + "%");
}

void desktopShell::updateRoute() {
  std::string_view text = routeText(eng_.pointerSource(), input_.rawRegistered());
  if (text == lastRoute_) return;
  lastRoute_ = text;
  set(window_.routeLabel(), text);
}

void desktopShell::update() {
  eng_.resize(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  updateRoute();
  snapshotResult now = eng_.snapshot();
  // The caption and the enabled state follow the status text alone.
  if (now.status == lastStatus_) return;
  lastStatus_ = now.status;
  set(window_.statusLabel(), now.status);
  tray_.tooltip(now.status);
  window_.showMode(now.mode);
}

}  // namespace quillmere
