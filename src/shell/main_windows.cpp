// The program's entry: the start-up sequence with the Windows shell, the
// Windows data protection and the window's wake-up for injected input.
#include "core/startup.h"
#include "shell/shell_windows.h"
#include "update/update_windows.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace quillmere;
  static const std::unique_ptr<protector> userData = userProtector();
  startUp(startUpSeams{
      .settings = {configPath(), userData.get()},
      .wake = postInject,
      .frontEnd = [](engine& e, injectionQueue& injections) {
        platform(e, injections, updateSeam{startCheck, pollUpdate});
        return 0;
      },
  });
}
