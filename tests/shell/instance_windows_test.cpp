// The single-instance decision against real windows of the program's class,
// and the wait for the replaced copy after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/utf16_windows.h"
#include "support/windows/shell_fixture.h"
#include "update/update_windows.h"

namespace quillmere {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(RestartArgument, OnlyTheExactSingleArgumentCounts) {
  const struct {
    const wchar_t* line;
    bool restarted;
  } cases[] = {
      {L"Quillmere-1.3.2.exe --after-update", true},
      {L"\"C:\\Program Files\\Quillmere\\Quillmere-1.3.2.exe\" --after-update", true},
      {L"q.exe \"--after-update\"", true},
      {L"q.exe", false},
      {L"q.exe --after-update extra", false},
      {L"q.exe extra --after-update", false},
      {L"q.exe --after-update=1", false},
      {L"q.exe --AFTER-UPDATE", false},
      {L"q.exe -after-update", false},
  };
  for (auto c : cases) EXPECT_EQ(restartedForUpdate(c.line), c.restarted) << narrow(c.line);
}

// A top-level window of the program's class, with its own thread and message
// loop, standing for another running copy.
class otherCopy {
 public:
  otherCopy(std::string_view title, bool exitsOnCommand) : exits_(exitsOnCommand) {
    std::atomic<bool> made{false};
    thread_ = std::thread([&, title = std::wstring(wide(title))] {
      window_ = CreateWindowExW(0, wideClass.c_str(), title.c_str(), WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
      made = true;
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    while (!made) Sleep(1);
  }
  ~otherCopy() {
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND window() const { return window_; }
  int exitCommands() const { return exits_seen_; }
  static void registerClass() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = wideClass.c_str();
    RegisterClassExW(&wc);
  }
  static void unregisterClass() { UnregisterClassW(wideClass.c_str(), GetModuleHandleW(nullptr)); }

 private:
  static LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_NCCREATE)
      SetWindowLongPtrW(w, GWLP_USERDATA, LONG_PTR(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    auto* self = reinterpret_cast<otherCopy*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    switch (m) {
      case WM_COMMAND:
        if (LOWORD(wp) == WORD(windowCommand::cmdExit)) {
          ++self->exits_seen_;
          if (self->exits_) DestroyWindow(w);
        }
        return 0;
      case WM_CLOSE: DestroyWindow(w); return 0;
      case WM_DESTROY: PostQuitMessage(0); return 0;
      default: return DefWindowProcW(w, m, wp, lp);
    }
  }

  bool exits_;
  std::atomic<int> exits_seen_{0};
  HWND window_ = nullptr;
  std::thread thread_;
};

class Instance : public testing::Test {
 protected:
  void SetUp() override { otherCopy::registerClass(); }
  void TearDown() override { otherCopy::unregisterClass(); }
  test_support::mainClassLock lock_;
};

TEST_F(Instance, NoRunningCopyStarts) {
  instanceDecision d = decideInstance();
  EXPECT_EQ(d.outcome, instanceStart);
  EXPECT_EQ(d.found, nullptr);
}

TEST_F(Instance, SameVersionIsActivated) {
  otherCopy running(windowTitle, true);
  instanceDecision d = decideInstance();
  EXPECT_EQ(d.outcome, instanceActivate);
  EXPECT_EQ(d.found, running.window());
  EXPECT_EQ(running.exitCommands(), 0);
  EXPECT_TRUE(IsWindow(running.window()));
}

TEST_F(Instance, OlderGenerationIsAskedToExitAndReplaced) {
  otherCopy older(olderTitle, true);
  instanceDecision d = decideInstance();
  EXPECT_EQ(d.outcome, instanceStart);
  EXPECT_EQ(older.exitCommands(), 1);
  EXPECT_EQ(FindWindowW(wideClass.c_str(), nullptr), nullptr);
}

TEST_F(Instance, OlderGenerationThatStaysIsRefusedAfterTheHandOverTime) {
  otherCopy older(olderTitle, false);
  auto start = steady_clock::now();
  instanceDecision d = decideInstance();
  EXPECT_EQ(d.outcome, instanceRefuse);
  EXPECT_EQ(older.exitCommands(), 1);
  EXPECT_GE(steady_clock::now() - start, milliseconds(2900));
}

TEST_F(Instance, AnotherVersionGetsNoCommandAndIsRefused) {
  // Another version, this version with single spaces, no title.
  const std::string nearTitle = "Quillmere " + std::string(version) + " · 双机键鼠";
  for (const std::string& title : {std::string("Quillmere 1.2.0  ·  双机键鼠"), nearTitle, std::string()}) {
    otherCopy other(title, true);
    instanceDecision d = decideInstance();
    EXPECT_EQ(d.outcome, instanceRefuse) << title;
    EXPECT_EQ(other.exitCommands(), 0) << title;
  }
}

TEST_F(Instance, RestartWaitsForTheReplacedWindow) {
  otherCopy replaced(windowTitle, true);
  std::thread closer([&] {
    Sleep(300);
    PostMessageW(replaced.window(), WM_CLOSE, 0, 0);
  });
  waitForPriorWindow(wideClass, L"Quillmere-1.3.2.exe --after-update");
  EXPECT_EQ(FindWindowW(wideClass.c_str(), nullptr), nullptr);
  closer.join();
}

TEST_F(Instance, RestartGivesUpOnAWindowThatStays) {
  otherCopy stays(windowTitle, true);
  auto start = steady_clock::now();
  waitForPriorWindow(wideClass, L"q.exe --after-update");
  EXPECT_GE(steady_clock::now() - start, milliseconds(7900));
  EXPECT_EQ(decideInstance().outcome, instanceActivate);  // then decided like any running copy
}

TEST_F(Instance, WithoutTheRestartArgumentNothingWaits) {
  otherCopy running(windowTitle, true);
  for (const wchar_t* line : {L"q.exe", L"q.exe --after-update more", L"q.exe --after-update=1"}) {
    waitForPriorWindow(wideClass, line);
    EXPECT_EQ(FindWindowW(wideClass.c_str(), nullptr), running.window()) << narrow(line);
  }
}

TEST_F(Instance, StartRefusesBesideAnotherVersion) {
  otherCopy other("Quillmere 1.2.0  ·  双机键鼠", true);
  test_support::testEngine t;
  test_support::boxCloser box;
  platform(t.e, t.injections, {});
  // The text names the file this test program runs as.
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring_view self(path, n);
  const std::string own = narrow(self.substr(self.find_last_of(L"\\/") + 1));
  EXPECT_EQ(box.text(), "另一个版本的 Quillmere 仍在运行。请在 Windows 右下角托盘右键点击 Quillmere，选择「退出」，"
                        "然后重新打开 " + own + "。右上角的 × 只会隐藏窗口。");
  EXPECT_EQ(other.exitCommands(), 0);
  EXPECT_EQ(FindWindowExW(nullptr, other.window(), wideClass.c_str(), nullptr), nullptr);  // no window of ours
  EXPECT_EQ(t.e.snapshot().mode, modeIdle);
  EXPECT_FALSE(t.access().ready());
}

TEST_F(Instance, StartHandsOverToTheSameVersion) {
  otherCopy running(windowTitle, true);
  ASSERT_FALSE(IsWindowVisible(running.window()));
  test_support::testEngine t;
  platform(t.e, t.injections, {});
  EXPECT_TRUE(IsWindowVisible(running.window()));  // brought back, also from hidden
  EXPECT_FALSE(IsIconic(running.window()));
  EXPECT_EQ(GetForegroundWindow(), running.window());  // the found window was the one shown
  EXPECT_FALSE(t.access().ready());
  EXPECT_EQ(liveShell(), nullptr);
}

TEST_F(Instance, RestartWithNoWindowGoesOnAtOnce) {
  waitForPriorWindow(wideClass, L"q.exe --after-update");
  EXPECT_EQ(FindWindowW(wideClass.c_str(), nullptr), nullptr);
}

}  // namespace
}  // namespace quillmere
