// The update conversation on Windows: message boxes owned by the main window,
// the update button's caption, the executable's own path, the renames of the
// swap, the detached start of the new version and the system's error texts.
#include <algorithm>
#include <memory>
#include <vector>

#include "shell/shell_windows.h"
#include "update/update.h"
#include "update/update_windows.h"

namespace quillmere {
namespace {

constexpr const char* dialogCaption = "Quillmere · 软件更新";
constexpr UINT askFlags = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2;  // 0x124
constexpr UINT infoFlags = MB_ICONINFORMATION;                          // 0x40
static_assert(askFlags == 0x124 && infoFlags == 0x40);

class windowsShell final : public updateShell {
 public:
  bool dialog(const std::string& text, bool ask) override { return updateDialog(text, ask); }
  void caption(const std::string& text) override { updateCaption(text); }
  void restoreControl() override { shell.eng->action(true); }
  void quit() override { quitForUpdate(); }
};

updateFlow& flow() {
  static windowsShell window;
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

result<std::filesystem::path> installedPath() {
  // Long paths may not fit MAX_PATH; the buffer grows until the name fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n == 0) return fail(lastErrorText(GetLastError()));
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return fail(lastErrorText(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::error_code moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The C++ library's rename reports every failure but a denied access as an
  // I/O error, which hides a file held open by another program. The staging
  // directory sits beside the executable, so a rename never needs a copy.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return std::error_code(int(GetLastError()), std::system_category());
}

std::string systemMessage(const std::error_code& ec) {
  // The C runtime's texts are plain ASCII; Windows' own come from the system
  // in the user's language, which the ANSI route would garble.
  if (ec.category() != std::system_category()) return ec.message();
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, DWORD(ec.value()), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0 || !text) return "Windows error " + std::to_string(ec.value());
  std::wstring_view message(text, n);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
    message.remove_suffix(1);
  std::string out = narrow(message);
  LocalFree(text);
  return out;
}

}  // namespace quillmere
