// The executable swap with real processes and real windows: the program
// installed in a scratch directory and running, a package downloaded over
// loopback HTTPS and staged next to it, the swap, the restarted copy waiting
// for the replaced window before it shows its own, and the way back when the
// new executable cannot be moved in or started. Every copy reads and writes
// its settings under a scratch AppData, and none outlives the test.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "platform/process_windows.h"
#include "platform/system_error.h"
#include "platform/utf16_windows.h"
#include "support/package_digest.h"
#include "support/windows/https_fixture.h"
#include "support/windows/shell_fixture.h"
#include "update/package.h"
#include "update/update_windows.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using test_support::digestOf;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const wchar_t* programClass = L"Quillmere_1_main";
// The name the build gives the program.
const std::wstring programName = wide("Quillmere-" + std::string(version) + ".exe");
constexpr std::string_view restored = "无法启动新版，原版已恢复";
constexpr std::string_view stranded = "无法回退，原版位于 ";

// Wine's first start of a windowed program in a fresh prefix can take a minute.
constexpr milliseconds startLimit = 120s;
constexpr milliseconds exitLimit = 30s;
// How long the replaced window is kept while the restarted copy waits for it;
// well inside the copy's 8 s, even with the old copy's exit after it.
constexpr milliseconds holdTime = 1500ms;
// The restarted copy's own limit on its wait, and room for it to hand over.
constexpr milliseconds restartWait = 8s;
constexpr DWORD pollMs = 50;

// Puts this test process in a job that ends with it: the copies it starts,
// itself or through startProcess, inherit the job and so cannot outlive a
// test that crashes or is ended by force.
const HANDLE copiesJob = [] {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) {
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    AssignProcessToJobObject(job, GetCurrentProcess());
  }
  return job;
}();

std::string text(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) out.push_back(text(e.path().filename()));
  std::ranges::sort(out);
  return out;
}

// The program as built, with `tail` after its image: the loader ignores the
// extra bytes, and they tell the installed version from the new one.
std::string programWith(std::string_view tail) {
  static const std::string built = readAll(QUILLMERE_EXE);
  return built + std::string(tail);
}

upgrade offerFor(std::string_view package) {
  return {"v1.4.0", {"Quillmere-1.4.0.exe", digestOf(package), int64_t(package.size()), 0}};
}

// Polls until `done` holds or `limit` has passed; true when it held.
bool waitUntil(milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (steady_clock::now() >= deadline) return false;
    Sleep(pollMs);
  }
}

// ---- Windows and processes, seen from outside ----

// Every top-level window of the program's class, whichever process owns it.
std::vector<HWND> programWindows() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND w, LPARAM out) -> BOOL {
        wchar_t cls[64] = {};
        if (GetClassNameW(w, cls, 64) && lstrcmpW(cls, programClass) == 0)
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

DWORD ownerOf(HWND w) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  return pid;
}

// The program's window that process `pid` shows, or null.
HWND shownWindowOf(DWORD pid) {
  for (HWND w : programWindows())
    if (ownerOf(w) == pid && IsWindowVisible(w)) return w;
  return nullptr;
}

// Copies of the program that this process started, itself or through
// startProcess.
std::vector<DWORD> startedCopies() {
  std::vector<DWORD> pids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == GetCurrentProcessId() && lstrcmpiW(entry.szExeFile, programName.c_str()) == 0)
      pids.push_back(entry.th32ProcessID);
  CloseHandle(snapshot);
  return pids;
}

// The command line another process was started with, from its process
// parameters; empty when they cannot be read.
std::wstring commandLineOf(HANDLE process) {
  using queryFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<queryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION basic{};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!query || query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
      !ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr))
    return {};
  std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, parameters.CommandLine.Buffer, line.data(), parameters.CommandLine.Length,
                         nullptr))
    return {};
  return line;
}

std::vector<std::wstring> argumentsOf(const std::wstring& line) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out(args, args + (args ? count : 0));
  LocalFree(args);
  return out;
}

// A process of the program, ended by force if the test leaves it running.
class copyProcess {
 public:
  explicit copyProcess(HANDLE process) : process_(process) {}
  explicit copyProcess(DWORD pid)
      : process_(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                             pid)) {}
  ~copyProcess() {
    if (!process_) return;
    if (running()) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, DWORD(exitLimit.count()));
    }
    CloseHandle(process_);
  }
  copyProcess(const copyProcess&) = delete;
  copyProcess& operator=(const copyProcess&) = delete;

  bool opened() const { return process_ != nullptr; }
  HANDLE handle() const { return process_; }
  DWORD pid() const { return GetProcessId(process_); }
  bool running() const { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  bool endsWithin(milliseconds limit) const {
    return WaitForSingleObject(process_, DWORD(limit.count())) == WAIT_OBJECT_0;
  }
  DWORD exitCode() const {
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_;
};

// Starts `exe` without an argument, as the user does.
std::unique_ptr<copyProcess> startByHand(const fs::path& exe) {
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
    return nullptr;
  CloseHandle(started.hThread);
  return std::make_unique<copyProcess>(started.hProcess);
}

// Holds a file open as another program would (a scanner, a viewer): reading,
// and sharing nothing but reading, so it cannot be renamed or replaced.
class heldOpen {
 public:
  explicit heldOpen(const fs::path& p)
      : file_(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~heldOpen() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  heldOpen(const heldOpen&) = delete;
  heldOpen& operator=(const heldOpen&) = delete;
  bool held() const { return file_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE file_;
};

// A hidden top-level window of the program's class with the current title,
// on its own thread: a replaced copy whose window never goes.
class standIn {
 public:
  standIn() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = programClass;
    RegisterClassExW(&wc);
    std::atomic<bool> made{false};
    thread_ = std::thread([this, &made] {
      window_ = CreateWindowExW(0, programClass, wideTitle.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      made = true;
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    while (!made) Sleep(1);
  }
  ~standIn() {
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
    UnregisterClassW(programClass, GetModuleHandleW(nullptr));
  }
  HWND window() const { return window_; }

 private:
  static LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(w, m, wp, lp);
  }

  HWND window_ = nullptr;
  std::thread thread_;
};

// ---- The release download, served on loopback ----

// Answers every HTTPS request on 127.0.0.1 with the package it was given,
// one request per connection, under a throwaway self-signed certificate that
// the download trusts through its CA file.
class packageServer {
 public:
  explicit packageServer(const fs::path& dir) : caFile_(dir / L"ca.pem") {
    EVP_PKEY* key = test_support::newKey();
    X509* cert = test_support::certify("127.0.0.1", key, nullptr, key, {{NID_subject_alt_name, "IP:127.0.0.1"}});
    writeAll(caFile_, test_support::pemOf(cert));
    server_ = std::make_unique<test_support::httpsBodyServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void serve(std::string package) { server_->serve(std::move(package)); }
  releaseHosts hosts() const {
    const std::string base = server_->base();
    return releaseHosts{.apiBase = base, .downloadBase = base, .redirectHosts = {}, .caFile = text(caFile_),
                        .resolve = {}};
  }

 private:
  fs::path caFile_;
  std::unique_ptr<test_support::httpsBodyServer> server_;
};

// ---- The fixture ----

// A scratch directory (its name holds a space) with the install directory
// (a space and Chinese in its name) and the AppData every started copy sees.
class Swap : public testing::Test {
 protected:
  Swap() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root_ = fs::path(temp) / (L"Quillmere swap test " + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount64()));
    install_ = root_ / L"Quillmere 应用";
    exe_ = install_ / programName;
    fs::create_directories(install_);
    fs::create_directories(root_ / L"AppData");
    settings_ = root_ / L"AppData" / L"Quillmere" / L"settings.json";
    if (const DWORD size = GetEnvironmentVariableW(L"AppData", nullptr, 0)) {
      std::wstring saved(size, L'\0');
      saved.resize(GetEnvironmentVariableW(L"AppData", saved.data(), size));
      savedAppData_ = saved;
    }
    SetEnvironmentVariableW(L"AppData", (root_ / L"AppData").c_str());
    server_ = std::make_unique<packageServer>(root_);
  }

  ~Swap() override {
    for (DWORD pid : startedCopies()) copyProcess left(pid);  // ends it
    server_.reset();
    SetEnvironmentVariableW(L"AppData", savedAppData_ ? savedAppData_->c_str() : nullptr);
    // A copy that has just ended may hold its executable a moment longer.
    waitUntil(exitLimit, [&] {
      std::error_code ec;
      fs::remove_all(root_, ec);
      return !ec;
    });
  }

  void SetUp() override { ASSERT_TRUE(fs::exists(QUILLMERE_EXE)) << "the program is built first: " << QUILLMERE_EXE; }

  // The installed program, started by hand, with its window shown.
  struct running {
    std::unique_ptr<copyProcess> process;
    HWND window = nullptr;
  };
  running startInstalled() {
    running r{startByHand(exe_)};
    if (r.process)
      waitUntil(startLimit, [&] { return (r.window = shownWindowOf(r.process->pid())) || !r.process->running(); });
    return r;
  }

  // The package downloaded, verified and staged next to the installed
  // program by the program's own code, with the system's process start.
  result<replacement> stage(std::string package) {
    server_->serve(package);
    updateDeps deps;
    deps.hosts = server_->hosts();
    deps.exePath = [exe = exe_] { return result<fs::path>(exe); };
    deps.start = startProcess;
    return prepareUpdate(offerFor(package), deps);
  }

  test_support::mainClassLock classLock_;
  fs::path root_, install_, exe_, settings_;
  std::optional<std::wstring> savedAppData_;
  std::unique_ptr<packageServer> server_;
};

// ---- The swap ----

TEST_F(Swap, RestartedCopyTakesOverOnceTheReplacedWindowIsGone) {
  const std::string installed = programWith("installed"), next = programWith("next");
  writeAll(exe_, installed);
  running old = startInstalled();
  ASSERT_TRUE(old.process && old.window) << "the installed program shows no window";
  // Written at its start, before the window: every copy keeps to the
  // scratch AppData.
  ASSERT_TRUE(fs::exists(settings_));
  fs::remove(settings_);

  result<replacement> prepared = stage(next);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text;
  const fs::path staging = prepared->staging, previous = staging / L"previous.exe";
  EXPECT_EQ(staging.parent_path(), install_);
  EXPECT_TRUE(text(staging.filename()).starts_with(".Quillmere-update-")) << text(staging);
  EXPECT_EQ(names(staging), std::vector<std::string>{"next.exe"});
  EXPECT_TRUE(readAll(staging / L"next.exe") == next);
  EXPECT_TRUE(readAll(exe_) == installed);

  result<> done = prepared->install();
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_TRUE(readAll(exe_) == next);
  EXPECT_EQ(names(staging), std::vector<std::string>{"previous.exe"});
  EXPECT_TRUE(readAll(previous) == installed);

  std::vector<DWORD> copies = startedCopies();
  std::erase(copies, old.process->pid());
  ASSERT_EQ(copies.size(), 1u) << "install starts exactly one new copy";
  copyProcess started(copies[0]);
  ASSERT_TRUE(started.opened());
  // Its settings are written again right before its wait for the old window.
  ASSERT_TRUE(waitUntil(startLimit, [&] { return fs::exists(settings_) || !started.running(); }));
  ASSERT_TRUE(started.running()) << "exit code " << started.exitCode();

  const std::vector<std::wstring> args = argumentsOf(commandLineOf(started.handle()));
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(fs::path(args[0]), exe_);
  EXPECT_EQ(args[1], L"--after-update");

  // Neither its own window nor a hand-over to the old one while that stays.
  const auto holdEnd = steady_clock::now() + holdTime;
  while (steady_clock::now() < holdEnd) {
    ASSERT_EQ(programWindows(), std::vector<HWND>{old.window});
    ASSERT_TRUE(started.running());
    Sleep(pollMs);
  }

  // What quitForUpdate does, through exitApp.
  ASSERT_TRUE(PostMessageW(old.window, WM_COMMAND, WPARAM(windowCommand::cmdExit), 0));
  HWND shown = nullptr;
  bool together = false;
  waitUntil(startLimit, [&] {
    const std::vector<HWND> windows = programWindows();
    shown = shownWindowOf(started.pid());
    together = together || (shown && std::ranges::find(windows, old.window) != windows.end());
    return shown && !old.process->running();
  });
  EXPECT_FALSE(together) << "the new window came up beside the old one";
  ASSERT_FALSE(old.process->running());
  EXPECT_EQ(old.process->exitCode(), 0u);
  ASSERT_NE(shown, nullptr) << "the new copy shows no window";
  EXPECT_EQ(programWindows(), std::vector<HWND>{shown});
  EXPECT_EQ(get(shown), windowTitle);
  EXPECT_TRUE(started.running());

  // The old program stays in the staging directory; nothing else is left.
  EXPECT_EQ(names(staging), std::vector<std::string>{"previous.exe"});
  EXPECT_TRUE(readAll(previous) == installed);
  EXPECT_TRUE(readAll(exe_) == next);
  EXPECT_EQ(names(install_), (std::vector<std::string>{text(staging.filename()), text(programName)}));

  ASSERT_TRUE(PostMessageW(shown, WM_COMMAND, WPARAM(windowCommand::cmdExit), 0));
  EXPECT_TRUE(started.endsWithin(exitLimit));
  EXPECT_EQ(started.exitCode(), 0u);
  EXPECT_TRUE(programWindows().empty());
}

TEST_F(Swap, RestartedCopyHandsOverToAReplacedWindowThatStays) {
  standIn stays;
  ASSERT_FALSE(IsWindowVisible(stays.window()));
  writeAll(exe_, programWith(""));
  result<> started = startProcess(exe_, "--after-update");
  ASSERT_TRUE(started.has_value()) << started.error().text;
  const std::vector<DWORD> copies = startedCopies();
  ASSERT_EQ(copies.size(), 1u);
  copyProcess copy(copies[0]);
  ASSERT_TRUE(copy.opened());
  ASSERT_TRUE(waitUntil(startLimit, [&] { return fs::exists(settings_) || !copy.running(); }));

  // Waiting: still there, no window of its own, the old one left alone.
  const auto holdEnd = steady_clock::now() + holdTime;
  while (steady_clock::now() < holdEnd) {
    ASSERT_TRUE(copy.running());
    ASSERT_EQ(programWindows(), std::vector<HWND>{stays.window()});
    ASSERT_FALSE(IsWindowVisible(stays.window()));
    Sleep(pollMs);
  }
  // Then, as with any running copy of its version: the window is brought
  // back and the copy ends without one of its own.
  ASSERT_TRUE(copy.endsWithin(restartWait + exitLimit));
  EXPECT_EQ(copy.exitCode(), 0u);
  EXPECT_TRUE(IsWindowVisible(stays.window()));
  EXPECT_EQ(programWindows(), std::vector<HWND>{stays.window()});
}

// ---- The way back ----

TEST_F(Swap, FailedSwapPutsTheRunningProgramBack) {
  const std::string installed = programWith("installed"), next = programWith("next");
  // The headers pass the package check, but there is nothing to load.
  const std::string headersOnly = next.substr(0, 4096);
  writeAll(exe_, installed);
  running old = startInstalled();
  ASSERT_TRUE(old.process && old.window) << "the installed program shows no window";

  using hold = std::vector<std::unique_ptr<heldOpen>>;
  struct row {
    const char* name;
    std::string package;
    // Before the swap, on the staging directory; `held` keeps files open.
    std::function<void(const fs::path& staging, const fs::path& exe, hold& held)> before;
    // At the start of the new copy, before the system's start runs.
    std::function<void(const fs::path& staging, hold& held)> atStart;
    std::function<std::string(const fs::path& staging, const fs::path& exe)> message;
    std::vector<std::string> staged;  // what the staging directory holds afterwards
    bool oldAtExe;                    // else the old program is found at previous.exe
  };
  const auto holdFile = [](hold& held, const fs::path& p) {
    held.push_back(std::make_unique<heldOpen>(p));
    ASSERT_TRUE(held.back()->held()) << text(p);
  };
  const auto restoredText = [](const fs::path&, const fs::path&) { return std::string(restored); };
  const row rows[] = {
      {"next.exe is missing", next,
       [](const fs::path& staging, const fs::path&, hold&) { fs::remove(staging / L"next.exe"); }, nullptr,
       restoredText, {}, true},
      {"next.exe is held open by another program", next,
       [&](const fs::path& staging, const fs::path&, hold& held) { holdFile(held, staging / L"next.exe"); }, nullptr,
       restoredText, {"next.exe"}, true},
      {"the new executable cannot be started", headersOnly, nullptr, nullptr, restoredText, {}, true},
      {"the old executable is held open and cannot be moved aside", next,
       [&](const fs::path&, const fs::path& exe, hold& held) { holdFile(held, exe); }, nullptr,
       [](const fs::path& staging, const fs::path& exe) {
         return "rename " + text(exe) + " " + text(staging / L"previous.exe") + ": " +
                systemMessage(std::error_code(ERROR_SHARING_VIOLATION, std::system_category()));
       },
       {"next.exe"}, true},
      {"previous.exe is held open when the start fails", headersOnly, nullptr,
       [&](const fs::path& staging, hold& held) { holdFile(held, staging / L"previous.exe"); },
       [](const fs::path& staging, const fs::path&) {
         return std::string(stranded) + text(staging / L"previous.exe");
       },
       {"previous.exe"}, false},
  };

  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    result<replacement> prepared = stage(r.package);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text;
    const fs::path staging = prepared->staging;
    hold held;
    if (r.before) r.before(staging, exe_, held);
    const startFn start = [&](const fs::path& exe, std::string_view argument) {
      if (r.atStart) r.atStart(staging, held);
      return startProcess(exe, argument);
    };
    result<> got = installStaged(staging, exe_, start);
    held.clear();

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, r.message(staging, exe_));
    EXPECT_EQ(names(staging), r.staged);
    const fs::path oldAt = r.oldAtExe ? exe_ : staging / L"previous.exe";
    EXPECT_TRUE(readAll(oldAt) == installed) << text(oldAt);
    if (!r.oldAtExe) {
      EXPECT_TRUE(readAll(exe_) == r.package);
    }
    // The program keeps running as before, and nothing else was started.
    EXPECT_TRUE(old.process->running());
    EXPECT_EQ(programWindows(), std::vector<HWND>{old.window});
    EXPECT_EQ(startedCopies(), std::vector<DWORD>{old.process->pid()});

    // Back to the installed program alone for the next case.
    if (!r.oldAtExe) {
      ASSERT_TRUE(MoveFileExW(oldAt.c_str(), exe_.c_str(), MOVEFILE_REPLACE_EXISTING));
    }
    fs::remove_all(staging);
    ASSERT_EQ(names(install_), std::vector<std::string>{text(programName)});
  }

  ASSERT_TRUE(PostMessageW(old.window, WM_COMMAND, WPARAM(windowCommand::cmdExit), 0));
  EXPECT_TRUE(old.process->endsWithin(exitLimit));
  EXPECT_EQ(old.process->exitCode(), 0u);
}

}  // namespace
}  // namespace quillmere
