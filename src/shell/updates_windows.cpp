// Each step of the update conversation on the shell that is running.
#include "shell/updates_windows.h"

#include "shell/shell_windows.h"
#include "update/update_windows.h"

namespace quillmere {

bool mainWindowUpdates::dialog(const std::string& text, bool ask) {
  desktopShell* live = liveShell();
  return live && updateDialog(live->window().mainWindow(), text, ask);
}

void mainWindowUpdates::caption(const std::string& text) {
  if (desktopShell* live = liveShell()) set(live->window().updateButton(), text);
}

void mainWindowUpdates::restoreControl() {
  if (desktopShell* live = liveShell()) live->eng().action(true);
}

void mainWindowUpdates::quit() {
  if (desktopShell* live = liveShell()) live->exitApp();
}

}  // namespace quillmere
