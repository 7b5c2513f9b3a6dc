// The update conversation on Windows: message boxes owned by the main window,
// the update button's caption and the detached start of the new version.
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/system_error.h"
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

std::string lastErrorText(DWORD code) {
  return systemMessage(std::error_code(int(code), std::system_category()));
}

}  // namespace

void startCheck() { flow().startCheck(); }
void pollUpdate() { flow().pollUpdate(); }

bool updateDialog(std::string_view text, bool ask) {
  return MessageBoxW(shell.mainWindow.load(), str(text), str(dialogCaption), ask ? askFlags : infoFlags) == IDYES;
}

void updateCaption(std::string_view text) { set(shell.updateButton, text); }

void quitForUpdate() { exitApp(); }

result<> startProcess(const std::filesystem::path& exe, std::string_view argument) {
  // The program's path quoted (a path holds no quotation mark), then the argument.
  std::wstring commandLine = L"\"" + exe.wstring() + L"\" " + wide(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &started))
    return fail(lastErrorText(GetLastError()));
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return {};
}

}  // namespace quillmere
