/*
 * Sets up a desktop shell for Windows tests without real input injection. testEngine supplies the
 * engine, ownerTest builds a shell over it and publishes that to the window callbacks, and
 * shellTest adds the real main window. The order matters throughout: a shell is unpublished before
 * it is destroyed, and a window is destroyed before its class is unregistered.
 */
#include "support/windows/shell_fixture.h"

#include <chrono>

namespace quillmere::test_support {

UINT WINAPI recordSend(UINT count, LPINPUT inputs, int size) {
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(size, 40);
  return keepSent(count, inputs, size);
}

// The callbacks capture this and use members declared before e, which therefore exist before the
// engine and outlive it. A test sets saveResult to choose what the engine hears from a save.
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
  // The lock taken by access() ends with this statement, while the shared pointer keeps the link
  // alive for the steps below.
  const std::shared_ptr<link> l = access().peer();
  ASSERT_NE(l, nullptr) << "no link to move control over";
  if (to == control::sending) e.action(false);
  if (to == control::receiving) {
    EXPECT_TRUE(e.receive(l.get(), Event{kindTakeControl}));
  }
  drain(*l);
}

mainClassLock::mainClassLock() : mutex_(CreateMutexW(nullptr, FALSE, L"QuillmereTestMainClass")) {
  // The mutex is created unowned, or opened if another process made it, so ownership comes from
  // this wait. The same thread has to release it.
  WaitForSingleObject(mutex_, INFINITE);
}

mainClassLock::~mainClassLock() {
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

namespace {

// Kept outside the fixture because the replacement function receives only a window and has no way
// to reach the test object.
bool rawAnswer = false;
bool answeredRegistration(HWND) { return rawAnswer; }

}  // namespace

ownerTest::ownerTest() {
  sent.clear();
  calls.input.send = recordSend;
  calls.input.metric = screen1920x1080;
  calls.input.registerRaw = answeredRegistration;
  renew();
}

ownerTest::~ownerTest() {
  live_.reset();
  owner_.reset();
}

desktopShell& ownerTest::owner() {
  EXPECT_NE(liveShell(), nullptr) << "the callbacks find no owner";
  EXPECT_EQ(liveShell(), owner_.get()) << "the callbacks find another owner";
  return *owner_;
}

void ownerTest::renew(updateSeam updates) {
  live_.reset();
  // The new shell is built before the assignment destroys the old one, so for a moment both exist,
  // neither of them published.
  owner_ = std::make_unique<desktopShell>(t.e, t.injections, std::move(updates), calls);
  live_.emplace(*owner_);
}

void ownerTest::rawInput(bool granted) {
  rawAnswer = granted;
  owner().input().registerRaw(nullptr);
}

shellTest::~shellTest() { close(); }

void shellTest::close() {
  // Uses owner_ directly, since owner() would fail a test that had unpublished it; IsWindow covers
  // a window the test already destroyed.
  if (HWND w = owner_->window().mainWindow(); w && IsWindow(w)) {
    owner_->tray().remove();
    DestroyWindow(w);
  }
  renew();
  UnregisterClassW(wideClass.c_str(), GetModuleHandleW(nullptr));
  // WM_DESTROY left a WM_QUIT behind; nothing else of this test may leak on.
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

void shellTest::open(int dpi, const Config& cfg) {
  owner().window().useDpi(dpi);
  {
    // The inner block releases the engine lock before the window is created.
    engineAccess a(t.e);
    a.setSettings(cfg);
  }
  const char* failure = owner().createMainWindow();
  ASSERT_EQ(failure, nullptr) << failure;
}

LRESULT shellTest::send(UINT message, WPARAM wParam, LPARAM lParam) {
  // Going through window() makes the test fail if the callbacks would not find the owner.
  HWND w = window();
  return SendMessageW(w, message, wParam, lParam);
}

boxCloser::boxCloser()
    : thread_([this] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
          // Visible once its texts are in place.
          if (HWND box = FindWindowW(L"#32770", L"Quillmere"); box && IsWindowVisible(box)) {
            // The text is read before OK is posted, because the control disappears with the box.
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
  // Waits until the search has ended, by a box or by its 10 s deadline.
  if (thread_.joinable()) thread_.join();
  return text_;
}

}  // namespace quillmere::test_support
