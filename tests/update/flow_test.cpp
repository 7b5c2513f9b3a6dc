// The update conversation with a scripted window: the button's captions,
// every box and its text, the one-place result queue, and the whole road
// from the check to the restart against a local HTTPS server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "support/https_server.h"
#include "support/update_fixture.h"
#include "update/flow.h"
#include "version/version.h"

namespace quillmere {
namespace {

// This program's own release and the answer to it, built by appending (GCC
// 12 at -O3 takes "v" + text for an overlapping copy).
std::string currentTag() { return std::string("v").append(version); }
// This text and currentTag both take the release from `version`, so the tests that expect no newer
// release hold for whatever release is compiled in.
std::string nothingNewer() { return std::string("info: 当前版本 ").append(version).append("，没有更新的正式版。"); }

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::scratchDir;

// The server is scripted by path, so these must match what the updater asks for. The tag appears
// in directPath twice, once with its v and once without, and has to agree with the "v1.4.0" that
// the tests pass to record.
const std::string latestPath = "/repos/norvak/Quillmere/releases/latest";
const std::string directPath = "/norvak/Quillmere/releases/download/v1.4.0/Quillmere-1.4.0.exe";

// Records what the window is asked to do; answers boxes from a script.
class scriptedWindow final : public updateWindow {
 public:
  // The prefix in the log tells a question from a plain message. A message returns false and
  // leaves the script alone. A question uses up one answer, and with no answers left it gets No,
  // so an unplanned question shows in the log without setting off a download or a restart.
  bool dialog(const std::string& text, bool ask) override {
    log.push_back(std::string(ask ? "ask: " : "info: ") + text);
    if (!ask) return false;
    const bool yes = !answers.empty() && answers.front();
    if (!answers.empty()) answers.pop_front();
    return yes;
  }
  void caption(const std::string& text) override { log.push_back("caption: " + text); }
  void restoreControl() override { log.push_back("restore"); }
  void quit() override { log.push_back("quit"); }

  // Read from the front, one entry for each question: for a whole update the first is the offer to
  // download, the second the restart.
  std::deque<bool> answers;
  std::vector<std::string> log;
};

// Dropping the tag's first character gives the asset its name: "v1.4.0" becomes
// "Quillmere-1.4.0.exe". An empty tag would make substr throw. The arguments go into the JSON
// unescaped, so they must hold no quotes or backslashes.
std::string record(const std::string& tag, const std::string& digest, int64_t size) {
  return R"({"tag_name":")" + tag + R"(","assets":[{"name":"Quillmere-)" + tag.substr(1) + R"(.exe","digest":")" +
         digest + R"(","size":)" + std::to_string(size) + R"(,"id":0}]})";
}

class UpdateFlow : public testing::Test {
 protected:
  // Members are initialised before this body runs, so `exe` already has its path. The text written
  // here is what the tests look for later to tell whether the executable was replaced.
  UpdateFlow() { test_support::writeFile(exe, "old program"); }

  // The lambdas keep a pointer to the fixture. Each test's flow is a local variable, so it is gone
  // before the fixture's members are.
  updateDeps deps() {
    updateDeps d;
    d.hosts = server.hosts();
    // The path leads into the scratch directory, which is where stagingDirs then looks for the
    // update's own directory.
    d.exePath = [this] { return result<fs::path>(exe); };
    d.start = [this](const fs::path& path, std::string_view argument) -> result<> {
      // Logged before the outcome is decided, so a failed start leaves its line too. startWorks is
      // read at the call, which lets a test change it after deps() has returned.
      window.log.push_back("start: " + path.filename().string() + " " + std::string(argument));
      if (!startWorks) return fail("CreateProcess failed");
      return {};
    };
    // The finished job leaves its result waiting, so the tests can count polls exactly: one
    // pollUpdate for the check and one for the download.
    d.spawn = [](std::function<void()> job) { job(); };  // the worker finishes before startCheck returns
    return d;
  }

  // Publishes version 1.4.0 as a real x64 image.
  void publish() {
    // Digest and size are computed from the same bytes that the download route serves, so the
    // package passes verification unless a test replaces one of the routes.
    server.on(latestPath, test_support::reply(200, record("v1.4.0", test_support::digestOf(image), int64_t(image.size()))));
    server.on(directPath, test_support::reply(200, image));
  }

  // Lists the directory anew at each call. The order of entries is unspecified, so a caller may
  // index the result only after checking that it holds one entry.
  std::vector<fs::path> stagingDirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(".Quillmere-update-")) out.push_back(e.path());
    return out;
  }

  test_support::httpsServer server;
  scratchDir dir;
  fs::path exe = dir / "Quillmere.exe";
  // The record carries this image's size, and the offers below show it as 0.1 MB. Another size
  // would change those texts unless it rounds to the same figure.
  const std::string image = test_support::peImage(test_support::machineAmd64, test_support::imageExecutable, 100000);
  bool startWorks = true;
  scriptedWindow window;
};

TEST_F(UpdateFlow, NothingNewer) {
  server.on(latestPath, test_support::reply(200, record(currentTag(), test_support::digestOf(""), 1)));
  updateFlow flow(window, deps());
  flow.startCheck();
  // The worker has already finished here, yet the flow stays busy: it is taking the result in
  // pollUpdate that ends the check, not the worker's return.
  EXPECT_TRUE(flow.busy());
  flow.pollUpdate();
  EXPECT_FALSE(flow.busy());
  // The button gets its idle caption back before the box opens, so the order of these entries
  // matters.
  EXPECT_EQ(window.log, (std::vector<std::string>{"caption: 检查中…", "caption: 检查更新",
                                                 nothingNewer()}));
}

TEST_F(UpdateFlow, CheckFailureShowsItsText) {
  server.on(latestPath, test_support::reply(404));
  updateFlow flow(window, deps());
  flow.startCheck();
  flow.pollUpdate();
  EXPECT_EQ(window.log, (std::vector<std::string>{"caption: 检查中…", "caption: 检查更新",
                                                 "info: GitHub 返回 404，请稍后再试"}));
}

TEST_F(UpdateFlow, PressesWhileBusyStartNothing) {
  server.on(latestPath, test_support::reply(200, record(currentTag(), test_support::digestOf(""), 1)));
  // Workers wait to be run by hand: a second one run at once would block on
  // the full result queue.
  std::vector<std::function<void()>> workers;
  updateDeps d = deps();
  d.spawn = [&](std::function<void()> job) { workers.push_back(std::move(job)); };
  updateFlow flow(window, d);
  flow.startCheck();
  flow.startCheck();
  flow.startCheck();
  // An assertion that stops the test, because workers.back() needs an element.
  ASSERT_EQ(workers.size(), 1u) << "a press while busy started another worker";
  workers.back()();
  flow.pollUpdate();
  flow.pollUpdate();  // nothing more waits
  // Three presses led to a single request.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(std::ranges::count(window.log, std::string("caption: 检查中…")), 1);
  EXPECT_EQ(std::ranges::count(window.log, nothingNewer()), 1);
  // Idle again: the next press checks again.
  flow.startCheck();
  // The first job stays in the vector after it has run, so a count of 2 means one new worker, and
  // back() is that one.
  ASSERT_EQ(workers.size(), 2u);
  workers.back()();
  flow.pollUpdate();
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(UpdateFlow, OfferNamesTagAndSizeAndCanBeDeclined) {
  // 2345678 bytes divided by 1000000 is 2.345678, shown as 2.3. The digest does not belong to a
  // package of that size, which goes unnoticed because the offer is declined.
  server.on(latestPath, test_support::reply(200, record("v1.4.0", test_support::digestOf("x"), 2345678)));
  window.answers = {false};
  updateFlow flow(window, deps());
  flow.startCheck();
  flow.pollUpdate();
  EXPECT_EQ(window.log, (std::vector<std::string>{
                           "caption: 检查中…", "caption: 检查更新",
                           "ask: 从 GitHub 下载 v1.4.0（2.3 MB）？校验成功后会再次询问是否重启。"}));
  EXPECT_FALSE(flow.busy());
  // The one request is the check itself; a No fetches nothing.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateFlow, SizeToOneDecimal) {
  struct row {
    int64_t size;
    const char* shown;
  };
  // The unit is 1000000 bytes: 67108864 shows as 67.1, where binary mebibytes would give 64.0.
  // 49999 is just under half a tenth and shows 0.0, while 50000 is exactly half and goes up to
  // 0.1.
  for (const row& r : {row{1, "0.0"}, row{49999, "0.0"}, row{50000, "0.1"}, row{999999, "1.0"}, row{67108864, "67.1"}}) {
    server.on(latestPath, test_support::reply(200, record("v1.4.0", test_support::digestOf("x"), r.size)));
    window.answers = {false};
    // The window is shared by the rows while the flow is new for each, so the log and the answers
    // are set afresh.
    window.log.clear();
    updateFlow flow(window, deps());
    flow.startCheck();
    flow.pollUpdate();
    EXPECT_EQ(window.log.back(), "ask: 从 GitHub 下载 v1.4.0（" + std::string(r.shown) + " MB）？校验成功后会再次询问是否重启。");
  }
}

TEST_F(UpdateFlow, DownloadThenRestart) {
  publish();
  window.answers = {true, true};
  updateFlow flow(window, deps());
  flow.startCheck();
  flow.pollUpdate();
  // The Yes to the offer has started the download within the first poll, and its result now waits
  // for the second.
  EXPECT_TRUE(flow.busy());
  flow.pollUpdate();
  EXPECT_FALSE(flow.busy());
  // "restore" has to come before "start", and "quit" only after the start has succeeded.
  EXPECT_EQ(window.log,
            (std::vector<std::string>{"caption: 检查中…", "caption: 检查更新",
                                      "ask: 从 GitHub 下载 v1.4.0（0.1 MB）？校验成功后会再次询问是否重启。",
                                      "caption: 下载并校验…", "caption: 检查更新",
                                      "ask: 下载和校验完成。现在停止转发并重启 Quillmere？配对和设置将保留。",
                                      "restore", "start: Quillmere.exe --after-update", "quit"}));
  // Compared as a truth value, so a mismatch does not print two binary images.
  EXPECT_TRUE(test_support::readFile(exe) == image);
  ASSERT_EQ(stagingDirs().size(), 1u);
  EXPECT_EQ(test_support::readFile(stagingDirs()[0] / "previous.exe"), "old program");
}

TEST_F(UpdateFlow, DecliningTheRestartRemovesTheStagingDirectory) {
  publish();
  window.answers = {true, false};
  updateFlow flow(window, deps());
  flow.startCheck();
  flow.pollUpdate();
  flow.pollUpdate();
  EXPECT_EQ(window.log.back(), "ask: 下载和校验完成。现在停止转发并重启 Quillmere？配对和设置将保留。");
  EXPECT_TRUE(stagingDirs().empty());
  EXPECT_EQ(test_support::readFile(exe), "old program");
  EXPECT_FALSE(flow.busy());
  flow.startCheck();
  // After a declined restart the flow is idle again and takes a new press.
  EXPECT_TRUE(flow.busy());
}

TEST_F(UpdateFlow, FailedInstallKeepsRunning) {
  publish();
  startWorks = false;
  window.answers = {true, true};
  updateFlow flow(window, deps());
  flow.startCheck();
  flow.pollUpdate();
  flow.pollUpdate();
  EXPECT_EQ(window.log.back(), "info: 未能完成更新。无法启动新版，原版已恢复");
  // Without a quit the running program carries on, which is why the old executable must be back in
  // place.
  EXPECT_EQ(std::ranges::count(window.log, std::string("quit")), 0);
  EXPECT_EQ(test_support::readFile(exe), "old program");
}

TEST_F(UpdateFlow, DownloadFailureShowsItsText) {
  publish();
  // Replaces the download route set by publish. The body is one byte longer than the record's
  // size, and its digest differs as well.
  server.on(directPath, test_support::reply(200, image + "x"));
  window.answers = {true};
  updateFlow flow(window, deps());
  flow.startCheck();
  flow.pollUpdate();
  flow.pollUpdate();
  EXPECT_EQ(window.log.back(), "info: 下载不完整或 SHA-256 不匹配，已取消更新");
  EXPECT_TRUE(stagingDirs().empty());
  EXPECT_FALSE(flow.busy());
}

TEST_F(UpdateFlow, WorkersOnTheirOwnThreads) {
  publish();
  window.answers = {true, false};
  std::vector<std::thread> workers;
  updateDeps d = deps();
  // Each job gets a thread of its own; the vector keeps the threads so that they can be joined
  // before it is destroyed.
  d.spawn = [&workers](std::function<void()> job) { workers.emplace_back(std::move(job)); };
  updateFlow flow(window, d);
  flow.startCheck();
  // The timer tick; the Yes to the offer starts the download worker, so the
  // flow stays busy until the second result has come.
  for (int i = 0; i < 3000 && flow.busy(); ++i) {
    std::this_thread::sleep_for(10ms);
    flow.pollUpdate();
  }
  // Destroying a thread that is still joinable ends the program, so the join comes before the
  // vector goes out of scope.
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(workers.size(), 2u);
  EXPECT_EQ(window.log,
            (std::vector<std::string>{"caption: 检查中…", "caption: 检查更新",
                                      "ask: 从 GitHub 下载 v1.4.0（0.1 MB）？校验成功后会再次询问是否重启。",
                                      "caption: 下载并校验…", "caption: 检查更新",
                                      "ask: 下载和校验完成。现在停止转发并重启 Quillmere？配对和设置将保留。"}));
  EXPECT_TRUE(stagingDirs().empty());
}

// ---- The result queue ----

TEST(UpdateQueue, TakeNeverWaitsAndPutWaitsForRoom) {
  updateQueue q;
  updateResult r;
  EXPECT_FALSE(q.take(r));
  q.put(updateResult{std::nullopt, std::nullopt, error{"first"}});
  std::atomic<bool> secondIn{false};
  std::thread worker([&] {
    q.put(updateResult{std::nullopt, std::nullopt, error{"second"}});
    secondIn = true;
  });
  // Gives the worker time to reach its blocked put. A worker that is late leaves secondIn false
  // too, so a slow machine cannot make the next check fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(secondIn);  // no room until the first is taken
  ASSERT_TRUE(q.take(r));
  EXPECT_EQ(r.err->text, "first");
  // secondIn is set only after put returns, so the join is needed before it can be relied on.
  worker.join();
  EXPECT_TRUE(secondIn);
  ASSERT_TRUE(q.take(r));
  EXPECT_EQ(r.err->text, "second");
  EXPECT_FALSE(q.take(r));
}

}  // namespace
}  // namespace quillmere
