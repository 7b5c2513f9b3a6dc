// The window's side of the update conversation, over the published shell.
#pragma once

#include <string>

#include "update/flow.h"

namespace quillmere {

// The update dialogs owned by the main window, the update button's caption,
// the engine's restore, and the exit once the new version runs. It keeps
// nothing: it is made before the shell, and without one it does nothing.
class mainWindowUpdates final : public updateWindow {
 public:
  bool dialog(const std::string& text, bool ask) override;
  void caption(const std::string& text) override;
  void restoreControl() override;
  void quit() override;
};

}  // namespace quillmere
