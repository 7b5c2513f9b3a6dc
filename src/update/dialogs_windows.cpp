// The update conversation on Windows: message boxes owned by the main window
// and the update button's caption.
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/process_windows.h"
#include "shell/shell_windows.h"
#include "update/update.h"
#include "update/update_windows.h"

namespace quillmere {
namespace {

constexpr const char* dialogCaption = "Quillmere · 软件更新";
constexpr UINT askFlags = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2;  // 0x124
constexpr UINT infoFlags = MB_ICONINFORMATION;                          // 0x40
static_assert(askFlags == 0x124 && infoFlags == 0x40);

class mainWindowSide final : public updateWindow {
 public:
  bool dialog(const std::string& text, bool ask) override { return updateDialog(text, ask); }
  void caption(const std::string& text) override { updateCaption(text); }
  void restoreControl() override { shell.eng->action(true); }
  void quit() override { quitForUpdate(); }
};

updateFlow& flow() {
  static mainWindowSide window;
  static updateFlow conversation(window, updateDeps{.start = startProcess});
  return conversation;
}

}  // namespace

void startCheck() { flow().startCheck(); }
void pollUpdate() { flow().pollUpdate(); }

bool updateDialog(std::string_view text, bool ask) {
  return MessageBoxW(shell.mainWindow.load(), str(text), str(dialogCaption), ask ? askFlags : infoFlags) == IDYES;
}

void updateCaption(std::string_view text) { set(shell.updateButton, text); }

void quitForUpdate() { exitApp(); }

}  // namespace quillmere
