// The update unit on Windows: the boxes' caption, buttons, default, icon and
// owner, the update button's caption, the executable's own path, the
// detached start of the new version with its one argument, package files
// and the swap of executables on a Windows file system, and the system's
// error texts.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/text.h"
#include "platform/files.h"
#include "platform/process_windows.h"
#include "platform/system_error.h"
#include "platform/utf16_windows.h"
#include "shell/updates_windows.h"
#include "support/package_digest.h"
#include "support/windows/shell_fixture.h"
#include "update/package.h"
#include "update/update_windows.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* markerVariable = L"QUILLMERE_START_MARKER";

// A copy of this program started by startProcess notes its command line in
// the marker file and leaves before any test runs.
const bool startedCopy = [] {
  wchar_t marker[MAX_PATH] = {};
  if (!GetEnvironmentVariableW(markerVariable, marker, MAX_PATH)) return false;
  const fs::path done = marker, part = done.wstring() + L".part";
  {
    std::ofstream out(part, std::ios::binary);
    out << narrow(GetCommandLineW());
  }
  MoveFileExW(part.c_str(), done.c_str(), MOVEFILE_REPLACE_EXISTING);
  ExitProcess(0);
}();

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory whose name holds a space, removed afterwards (retrying
// while a started copy may still hold its executable).
class scratchDir {
 public:
  scratchDir() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = fs::path(temp) / (L"Quillmere update test " + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount64()));
    fs::create_directories(path_);
  }
  ~scratchDir() {
    for (int i = 0; i < 100; ++i) {
      std::error_code ec;
      fs::remove_all(path_, ec);
      if (!ec) return;
      Sleep(50);
    }
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::wstring_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// ---- Process start and the executable's path ----

TEST(InstalledPath, IsThisTestProgram) {
  result<fs::path> exe = installedPath();
  ASSERT_TRUE(exe.has_value()) << exe.error().text;
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename().wstring(), L"update_windows_test.exe");
  EXPECT_TRUE(fs::exists(*exe));
}

TEST(StartProcess, StartsTheProgramWithOnlyTheRestartArgument) {
  ASSERT_FALSE(startedCopy);
  scratchDir dir;
  const fs::path copy = dir / L"Quillmere 1.4.0.exe", marker = dir / L"started.txt";
  fs::copy_file(installedPath().value(), copy);
  SetEnvironmentVariableW(markerVariable, marker.c_str());
  result<> started = startProcess(copy, "--after-update");
  SetEnvironmentVariableW(markerVariable, nullptr);
  ASSERT_TRUE(started.has_value()) << started.error().text;
  for (int i = 0; i < 400 && !fs::exists(marker); ++i) Sleep(50);
  const std::string commandLine = readAll(marker);
  ASSERT_FALSE(commandLine.empty()) << "the started copy left no note";
  EXPECT_TRUE(restartedForUpdate(wide(commandLine).c_str())) << commandLine;
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(wide(commandLine).c_str(), &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(fs::path(args[0]), copy);
  LocalFree(args);
}

TEST(StartProcess, MissingProgramGivesTheSystemsText) {
  scratchDir dir;
  result<> started = startProcess(dir / L"missing.exe", "--after-update");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text, systemMessage(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())));
}

TEST(SystemMessage, WindowsTextsWithoutLineEnd) {
  for (DWORD code : {DWORD(ERROR_FILE_NOT_FOUND), DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_SHARING_VIOLATION)}) {
    const std::string text = systemMessage(std::error_code(int(code), std::system_category()));
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
  }
  EXPECT_EQ(systemMessage(std::make_error_code(std::errc::file_exists)), "File exists");
}

// ---- Files on a Windows file system ----

// A body from memory, in one piece.
class memoryBody final : public bodyStream {
 public:
  explicit memoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  result<size_t> read(char* into, size_t n) override {
    n = std::min(n, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, into);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

TEST(SavePackage, KeepsEveryByteAndStagesThisProgram) {
  scratchDir dir;
  // Line ends and ^Z would be changed or cut by a text-mode file.
  const std::string exe = readAll(installedPath().value());
  const std::string bytes = "a\nb\r\nc\x1a d" + exe;
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string text = "sha256:";
  for (unsigned char b : digest) {
    constexpr const char* hex = "0123456789abcdef";
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  const upgrade offer{"v1.4.0", {"Quillmere-1.4.0.exe", text, int64_t(bytes.size()), 0}};
  result<fs::path> saved = savePackage(offer, dir.path(), std::make_unique<memoryBody>(bytes));
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_TRUE(readAll(*saved) == bytes);
  result<fs::path> again = savePackage(offer, dir.path(), std::make_unique<memoryBody>(bytes));
  ASSERT_FALSE(again.has_value());

  // This test program is an x64 executable; the header check reads it as one.
  const fs::path program = dir / L"Quillmere-1.4.0-image.exe";
  std::ofstream(program, std::ios::binary) << exe;
  ASSERT_TRUE(stagePackage(dir.path(), program).has_value());
  EXPECT_TRUE(readAll(dir / L"next.exe") == exe);
}

// A failed step on a package file names the step and the path, then the
// system's own words for its error code, never the C runtime's.
TEST(PackageFiles, FailuresReadInTheSystemsWords) {
  scratchDir dir;
  const std::string bytes = "MZ and the rest";
  const upgrade offer{"v1.4.0", {"Quillmere-1.4.0.exe", test_support::digestOf(bytes), int64_t(bytes.size()), 0}};
  const fs::path taken = dir / L"Quillmere-1.4.0.exe", missing = dir / L"missing.exe";
  const fs::path exe = dir / L"Quillmere.exe", previous = dir / L"previous.exe";
  const fs::path folder = dir / L"folder.exe", held = dir / L"held.exe";
  std::ofstream(taken, std::ios::binary) << "x";
  fs::create_directory(folder);
  std::ofstream(held, std::ios::binary) << "MZ";
  // Open by another program that shares it with no one.
  HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto failure = [](const auto& r) { return r ? std::string("(succeeded)") : r.error().text; };
  const auto words = [](DWORD code) { return systemMessage(std::error_code(int(code), std::system_category())); };
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"create over a taken name", failure(savePackage(offer, dir.path(), std::make_unique<memoryBody>(bytes))),
       "open " + pathText(taken) + ": " + words(ERROR_FILE_EXISTS)},
      {"open a missing package", failure(stagePackage(dir.path(), missing)),
       "open " + pathText(missing) + ": " + words(ERROR_FILE_NOT_FOUND)},
      {"open a directory in the package's place", failure(stagePackage(dir.path(), folder)),
       "open " + pathText(folder) + ": " + words(ERROR_ACCESS_DENIED)},
      {"open a package held without sharing", failure(stagePackage(dir.path(), held)),
       "open " + pathText(held) + ": " + words(ERROR_SHARING_VIOLATION)},
      {"move a missing executable aside",
       failure(installStaged(dir.path(), exe, [](const fs::path&, std::string_view) { return result<>(); })),
       "rename " + pathText(exe) + " " + pathText(previous) + ": " + words(ERROR_FILE_NOT_FOUND)},
  };
  // Whole texts: the C runtime's words ("File exists") may sit inside the
  // system's ("File exists." under Wine).
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  CloseHandle(holder);
}

// An error inside the copy reads as a wrong body does, and a failed attempt
// leaves no file behind.
TEST(PackageFiles, CopyErrorsKeepTheDownloadSentence) {
  scratchDir dir;
  const std::string bytes = "MZ and the rest";
  const upgrade offer{"v1.4.0", {"Quillmere-1.4.0.exe", test_support::digestOf(bytes), int64_t(bytes.size()), 0}};
  const std::string sentence = "下载不完整或 SHA-256 不匹配，已取消更新";
  std::ofstream(dir / L"read-only", std::ios::binary) << "";
  auto readOnly = openFile::openExisting(dir / L"read-only");
  ASSERT_TRUE(readOnly.has_value());
  memoryBody whole(bytes);
  result<> written = verifyPackage(offer.file, whole, *readOnly);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, sentence);

  result<fs::path> cut = savePackage(offer, dir.path(), std::make_unique<memoryBody>(bytes.substr(1)));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text, sentence);
  EXPECT_FALSE(fs::exists(dir / L"Quillmere-1.4.0.exe"));
}

TEST(InstallStaged, RenamesReplaceWhatStandsInTheWay) {
  scratchDir dir;
  const fs::path staging = dir / L".Quillmere-update-test", exe = dir / L"Quillmere.exe";
  fs::create_directory(staging);
  auto write = [](const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; };
  write(exe, "old");
  write(staging / L"next.exe", "new");
  std::vector<std::string> seen;
  auto failing = [&](const fs::path& p, std::string_view) -> result<> {
    seen.push_back(readAll(p));
    return fail("no start");
  };
  // The new version stands at the path when the start fails: the old one
  // goes back over it.
  result<> got = installStaged(staging, exe, failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "无法启动新版，原版已恢复");
  EXPECT_EQ(seen, std::vector<std::string>{"new"});
  EXPECT_EQ(readAll(exe), "old");

  write(staging / L"next.exe", "new");
  ASSERT_TRUE(installStaged(staging, exe, [](const fs::path&, std::string_view) { return result<>(); }).has_value());
  EXPECT_EQ(readAll(exe), "new");
  EXPECT_EQ(readAll(staging / L"previous.exe"), "old");
}

// ---- Boxes and the button ----

struct boxSeen {
  std::string text;
  HWND owner = nullptr;
  bool yes = false, no = false, ok = false;
  int defaultId = 0;
  HICON icon = nullptr;
};

// The icon of a box: its one static control with an icon.
BOOL CALLBACK findIcon(HWND child, LPARAM found) {
  wchar_t cls[16] = {};
  GetClassNameW(child, cls, 16);
  if (lstrcmpiW(cls, L"Static") != 0 || (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) return TRUE;
  *reinterpret_cast<HICON*>(found) = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
  return FALSE;
}

// Waits on its own thread for the update box, notes what it shows and
// presses `button`.
class boxAnswer {
 public:
  explicit boxAnswer(int button)
      : thread_([this, button] {
          const std::wstring caption = wide("Quillmere · 软件更新");
          for (int i = 0; i < 1000; ++i) {
            if (HWND box = FindWindowW(L"#32770", caption.c_str()); box && IsWindowVisible(box)) {
              seen_.text = get(GetDlgItem(box, 0xFFFF));
              seen_.owner = GetWindow(box, GW_OWNER);
              seen_.yes = GetDlgItem(box, IDYES) != nullptr;
              seen_.no = GetDlgItem(box, IDNO) != nullptr;
              seen_.ok = GetDlgItem(box, IDOK) != nullptr;
              for (int id : {IDYES, IDNO, IDOK})
                if (HWND b = GetDlgItem(box, id); b && (GetWindowLongW(b, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
                  seen_.defaultId = id;
              EnumChildWindows(box, findIcon, reinterpret_cast<LPARAM>(&seen_.icon));
              PostMessageW(box, WM_COMMAND, button, 0);
              return;
            }
            Sleep(10);
          }
        }) {}
  ~boxAnswer() {
    if (thread_.joinable()) thread_.join();
  }
  boxSeen seen() {
    thread_.join();
    return seen_;
  }

 private:
  boxSeen seen_;
  std::thread thread_;
};

class UpdateDialogs : public test_support::shellTest {};

TEST_F(UpdateDialogs, AskHasYesAndNoWithNoTheDefault) {
  open();
  const std::string text = "从 GitHub 下载 v1.4.0（2.3 MB）？校验成功后会再次询问是否重启。";
  for (int button : {IDYES, IDNO}) {
    boxAnswer answer(button);
    const bool yes = mainWindowUpdates().dialog(text, true);
    const boxSeen seen = answer.seen();
    EXPECT_EQ(yes, button == IDYES);
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.owner, window());
    EXPECT_TRUE(seen.yes && seen.no);
    EXPECT_FALSE(seen.ok);
    EXPECT_EQ(seen.defaultId, IDNO);
    EXPECT_EQ(seen.icon, LoadIconW(nullptr, IDI_QUESTION));
  }
}

TEST_F(UpdateDialogs, InformationHasOnlyOk) {
  open();
  boxAnswer answer(IDOK);
  EXPECT_FALSE(mainWindowUpdates().dialog("当前版本 1.3.2，没有更新的正式版。", false));
  const boxSeen seen = answer.seen();
  EXPECT_EQ(seen.text, "当前版本 1.3.2，没有更新的正式版。");
  EXPECT_EQ(seen.owner, window());
  EXPECT_TRUE(seen.ok);
  EXPECT_FALSE(seen.yes || seen.no);
  EXPECT_EQ(seen.icon, LoadIconW(nullptr, IDI_INFORMATION));
}

TEST_F(UpdateDialogs, CaptionIsTheUpdateButtonsText) {
  open();
  EXPECT_EQ(get(owner().window().updateButton()), "检查更新");
  mainWindowUpdates().caption("下载并校验…");
  EXPECT_EQ(get(owner().window().updateButton()), "下载并校验…");
}

}  // namespace
}  // namespace quillmere
