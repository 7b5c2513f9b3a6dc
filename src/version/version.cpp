#include "version/version.h"

namespace quillmere {

instanceOutcome selectWindow(uintptr_t found, std::string_view title, const std::function<bool()>& stopOlder) {
  if (found == 0) return instanceStart;
  if (title == windowTitle) return instanceActivate;
  if (title == olderTitle) return stopOlder() ? instanceStart : instanceRefuse;
  return instanceRefuse;
}

std::string refusalText(std::string_view fileName) {
  const std::string name = fileName.empty() ? "Quillmere-" + std::string(version) + ".exe" : std::string(fileName);
  return "另一个版本的 Quillmere 仍在运行。请在 Windows 右下角托盘右键点击 Quillmere，选择「退出」，然后重新打开 " + name +
         "。右上角的 × 只会隐藏窗口。";
}

}  // namespace quillmere
