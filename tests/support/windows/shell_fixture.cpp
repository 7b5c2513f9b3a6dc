#include "support/windows/shell_fixture.h"

#include <chrono>

namespace quillmere::test_support {

UINT WINAPI recordSend(UINT count, LPINPUT inputs, int size) {
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(size, 40);
  return keepSent(count, inputs, size);
}

testEngine::testEngine()
    : e(engineDeps{
          .emit = [this](const Event& ev) { injections.inject(ev, postInject); },
          .save = [this](const Config& cfg) {
            saves.push_back(cfg);
            return saveResult;
          },
          .timer = timer,
      }) {}

std::shared_ptr<link> testEngine::connect() {
  e.enable(true);
  auto l = std::make_shared<link>([] {});
  if (!e.accept(l, e.snapshot().cfg)) ADD_FAILURE() << "the engine refused the link";
  return l;
}

void testEngine::moveControl(control to) {
  e.action(true);
  const std::shared_ptr<link> l = access().peer();
  ASSERT_NE(l, nullptr) << "no link to move control over";
  if (to == control::sending) e.action(false);
  if (to == control::receiving) {
    EXPECT_TRUE(e.receive(l.get(), Event{kindTakeControl}));
  }
  drain(*l);
}

mainClassLock::mainClassLock() : mutex_(CreateMutexW(nullptr, FALSE, L"QuillmereTestMainClass")) {
  WaitForSingleObject(mutex_, INFINITE);
}

mainClassLock::~mainClassLock() {
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

shellTest::shellTest() {
  sent.clear();
  shell.mainWindow.store(nullptr);
  shell.dpi = 96;
  shell.statusLabel = shell.hostField = shell.codeField = shell.showCodeBox = nullptr;
  shell.controlButton = shell.speedLabel = shell.routeLabel = shell.updateButton = nullptr;
  shell.keyboardHookHandle.reset();
  shell.mouseHookHandle.reset();
  shell.rawRegistered = false;
  shell.tray.remove();
  shell.tray.data = NOTIFYICONDATAW{};
  shell.lastStatus.clear();
  shell.lastRoute.clear();
  shell.eng = &t.e;
  shell.injections = &t.injections;
  shell.input = injector(recordSend, screen1920x1080);
  shell.updates = {};
}

shellTest::~shellTest() { close(); }

void shellTest::close() {
  if (HWND w = window(); w && IsWindow(w)) {
    shell.tray.remove();
    DestroyWindow(w);
  }
  shell.keyboardHookHandle.reset();
  shell.mouseHookHandle.reset();
  UnregisterClassW(wideClass.c_str(), GetModuleHandleW(nullptr));
  shell.normalFont.reset();
  shell.boldFont.reset();
  // WM_DESTROY left a WM_QUIT behind; nothing else of this test may leak on.
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  shell.mainWindow.store(nullptr);
  shell.controlButton = nullptr;
  shell.lastStatus.clear();
  shell.lastRoute.clear();
}

void shellTest::open(int dpi, const Config& cfg) {
  shell.dpi = dpi;
  {
    engineAccess a(t.e);
    a.setSettings(cfg);
  }
  const char* failure = createMainWindow();
  ASSERT_EQ(failure, nullptr) << failure;
}

boxCloser::boxCloser()
    : thread_([this] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
          // Visible once its texts are in place.
          if (HWND box = FindWindowW(L"#32770", L"Quillmere"); box && IsWindowVisible(box)) {
            text_ = get(GetDlgItem(box, 0xFFFF));  // the box's text control
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return;
          }
          Sleep(10);
        }
      }) {}

boxCloser::~boxCloser() {
  if (thread_.joinable()) thread_.join();
}

std::string boxCloser::text() {
  if (thread_.joinable()) thread_.join();
  return text_;
}

}  // namespace quillmere::test_support
