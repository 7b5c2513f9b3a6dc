// The program's entry: the start-up sequence with the Windows shell, the
// Windows data protection, the window's wake-up for injected input and the
// one update conversation.
#include "core/startup.h"
#include "platform/process_windows.h"
#include "shell/shell_windows.h"
#include "shell/updates_windows.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace quillmere;
  static const std::unique_ptr<protector> userData = userProtector();
  startUp(startUpSeams{
      .settings = {configPath(), userData.get()},
      .wake = postInject,
      .frontEnd = [](engine& e, injectionQueue& injections) {
        static mainWindowUpdates window;
        static updateFlow updates(window, updateDeps{.start = startProcess});
        platform(e, injections, updateSeam{[] { updates.startCheck(); }, [] { updates.pollUpdate(); }});
        return 0;
      },
  });
}
