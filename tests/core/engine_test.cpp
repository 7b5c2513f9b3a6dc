#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_manager.h"
#include "support/engine_fixture.h"
#include "support/held_timers.h"

namespace quillmere {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using test_support::engineAccess;
using test_support::engineFixture;
using test_support::heldTimers;
using test_support::peerHeartbeat;
using test_support::release;
using test_support::stopSending;
using test_support::takeControl;

constexpr int32_t kEsc = 27, kF8 = 119, kA = 65, kLCtrl = 162, kRCtrl = 163, kLAlt = 164,
                  kRAlt = 165;
constexpr int32_t i32min = std::numeric_limits<int32_t>::min();
constexpr int32_t i32max = std::numeric_limits<int32_t>::max();

Event key(int32_t code, bool down) { return {kindKey, code, down ? 1 : 0}; }
Event button(int32_t n, bool down) { return {kindButton, n, down ? 1 : 0}; }

Config goodSettings() { return {0, "192.168.1.20", "123456", false, 60}; }

// goodSettings() with one field changed, for each field.
std::vector<std::pair<const char*, Config>> oneFieldChanged() {
  auto differ = [](std::function<void(Config&)> change) {
    Config c = goodSettings();
    change(c);
    return c;
  };
  return {
      {"Layout", differ([](Config& c) { c.Layout = 1; })},
      {"Host", differ([](Config& c) { c.Host = "192.168.1.21"; })},
      {"Secret", differ([](Config& c) { c.Secret = "654321"; })},
      {"Swap", differ([](Config& c) { c.Swap = true; })},
      {"PointerSpeed", differ([](Config& c) { c.PointerSpeed = 70; })},
  };
}

long releases(const std::vector<Event>& evs) { return std::ranges::count(evs, release); }

struct EngineTest : testing::Test, engineFixture {
  // Connected, peer to the right, both screens valid, control taken with F8.
  std::shared_ptr<link> sendingLink() {
    auto l = connect(sideRight, {640, 480});
    e.action(false);
    EXPECT_TRUE(access().sending());
    EXPECT_THAT(drain(*l), ElementsAre(takeControl));
    return l;
  }
  std::shared_ptr<link> receivingLink() {
    auto l = connect(sideRight, {640, 480});
    EXPECT_TRUE(deliver(takeControl));
    EXPECT_TRUE(access().receiving());
    return l;
  }
  void fill(link& l) {
    while (l.put(Event{kindHeartbeat})) {
    }
  }
};

// ---- Status texts -------------------------------------------------------------

TEST(StatusText, PiecesAreByteExact) {
  // The separators spelled out: middle dot U+00B7 with one space each side,
  // the full-width comma U+FF0C and the ellipsis U+2026.
  const std::pair<const char*, const char*> rows[] = {
      {statusWaiting, "等待另一台电脑连接"},
      {statusConnecting, "正在等待连接\u2026"},
      {statusDropped, "连接已断开 \u00B7 本机可用"},
      {statusPairFailed, "配对失败 \u00B7 请核对配对码"},
      {statusLockedOut, "配对连续失败 5 次 \u00B7 请稍后重试"},
      {statusCheckMac, "请检查 Mac 权限和连接状态"},
      {statusUnreachable, "无法连接 %s \u00B7 正在重试"},
      {errBadSettings, "请填写 Mac 的局域网 IPv4 地址和 6 位数字配对码"},
  };
  for (const auto& [got, want] : rows) EXPECT_STREQ(got, want);
}

struct statusRow {
  const char* name;
  std::function<void(engineFixture&)> setup;
  std::string text;
  controlMode mode;
};

TEST(Snapshot, FollowsTheStatusTableInOrder) {
  const statusRow rows[] = {
      {"not ready", [](engineFixture& f) { f.e.enable(false); }, "请先启用键鼠权限", modeIdle},
      {"sending",
       [](engineFixture& f) {
         f.connect(sideRight, {640, 480});
         f.e.action(false);
       },
       "正在控制 Mac", modeSending},
      {"receiving",
       [](engineFixture& f) {
         f.connect(sideRight, {640, 480});
         f.deliver(takeControl);
       },
       "正在接收 Mac 的输入", modeReceiving},
      {"peer below", [](engineFixture& f) { f.connect(sideBelow, {640, 480}); },
       "已连接 \u00B7 向下滑到 Mac", modeLocal},
      {"peer above", [](engineFixture& f) { f.connect(sideAbove, {640, 480}); },
       "已连接 \u00B7 向上滑到 Mac", modeLocal},
      {"peer right", [](engineFixture& f) { f.connect(sideRight, {640, 480}); },
       "已连接 \u00B7 向右滑到 Mac", modeLocal},
      {"peer left", [](engineFixture& f) { f.connect(sideLeft, {640, 480}); },
       "已连接 \u00B7 向左滑到 Mac", modeLocal},
      {"peer not placed", [](engineFixture& f) { f.connect(sideNone, {640, 480}); },
       "已连接 \u00B7 仅 F8 切换", modeLocal},
      {"peer screen not advertised", [](engineFixture& f) { f.connect(); },
       "已连接 \u00B7 仅 F8\uFF0C请更新Mac端", modeLocal},
      {"local screen too narrow",
       [](engineFixture& f) {
         f.connect(sideRight, {640, 480});
         f.e.resize(99, 600);
       },
       "已连接 \u00B7 仅 F8\uFF0C请更新Mac端", modeLocal},
      {"no peer: the stored text", [](engineFixture& f) { f.e.message(f.e.snapshot().cfg, "x y"); }, "x y",
       modeIdle},
      {"no peer at start", [](engineFixture&) {}, "等待另一台电脑连接", modeIdle},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    engineFixture f;
    row.setup(f);
    const auto s = f.e.snapshot();
    EXPECT_EQ(s.status, row.text);
    EXPECT_EQ(s.mode, row.mode);
  }
}

TEST_F(EngineTest, LockOutTextStaysUntilTheDeadlineThenTurnsToWaiting) {
  locked([&](engineAccess& a) {
    a.setLimit({.until = clock.now + std::chrono::seconds(60)});
    a.setStatus(statusLockedOut);
  });
  EXPECT_EQ(e.snapshot().status, statusLockedOut);
  clock.now += std::chrono::seconds(59);
  EXPECT_EQ(e.snapshot().status, statusLockedOut);
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(e.snapshot().status, statusWaiting);
  EXPECT_EQ(access().status(), statusWaiting);  // replaced, not only shown
}

TEST_F(EngineTest, OnlyTheLockOutTextIsReplacedOnceTheDeadlinePassed) {
  e.message(e.snapshot().cfg, statusPairFailed);
  EXPECT_EQ(e.snapshot().status, statusPairFailed);
}

TEST_F(EngineTest, SnapshotCopiesTheSettings) {
  access().setSettings(goodSettings());
  EXPECT_EQ(e.snapshot().cfg, goodSettings());
}

// ---- Settings changes -----------------------------------------------------------

TEST_F(EngineTest, ConfigureRefusesBadSettingsAndChangesNothing) {
  const std::pair<const char*, Config> rows[] = {
      {"five digits", {0, "192.168.1.20", "12345", false, 0}},
      {"seven digits", {0, "192.168.1.20", "1234567", false, 0}},
      {"non-digit", {0, "192.168.1.20", "12345a", false, 0}},
      {"public address", {0, "8.8.8.8", "123456", false, 0}},
      {"host name", {0, "mac.local", "123456", false, 0}},
      {"empty", {}},
  };
  auto l = connect(sideRight, {640, 480});
  const Config before = access().settings();
  for (const auto& [name, next] : rows) {
    SCOPED_TRACE(name);
    auto r = e.configure(next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, errBadSettings);
    EXPECT_EQ(access().settings(), before);
    EXPECT_EQ(access().peer(), l);
    EXPECT_FALSE(l->done());
    EXPECT_EQ(e.snapshot().mode, modeLocal);
  }
  EXPECT_THAT(saves, IsEmpty());
}

TEST_F(EngineTest, ConfigureReturnsTheSaveErrorAndChangesNothing) {
  auto l = connect();
  e.message(e.snapshot().cfg, "before");
  saveResult = fail("磁盘已满");
  auto r = e.configure(goodSettings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "磁盘已满");
  EXPECT_EQ(access().settings(), Config{});
  EXPECT_EQ(access().peer(), l);
  EXPECT_FALSE(l->done());
  EXPECT_THAT(saves, ElementsAre(goodSettings()));
}

TEST_F(EngineTest, ConfigureWhileConnectedDropsClearsTheLockOutAndWaits) {
  auto l = receivingLink();
  locked([&](engineAccess& a) {
    a.setLimit({.failures = 3, .until = clock.now + std::chrono::seconds(60)});
  });
  ASSERT_TRUE(e.configure(goodSettings()));
  EXPECT_THAT(saves, ElementsAre(goodSettings()));
  EXPECT_EQ(access().settings(), goodSettings());
  EXPECT_EQ(access().peer(), nullptr);
  EXPECT_TRUE(l->done());
  EXPECT_THAT(closedLater, ElementsAre(l));
  EXPECT_EQ(access().limit().failures, 0);
  EXPECT_FALSE(access().limit().blocked(clock.now));
  EXPECT_EQ(releases(emitted), 1);
  const auto s = e.snapshot();
  EXPECT_EQ(s.status, statusConnecting);
  EXPECT_EQ(s.mode, modeIdle);
}

TEST_F(EngineTest, MessageAppliesOnlyWithoutPeerAndToTheSameSettings) {
  access().setSettings(goodSettings());
  for (const auto& [field, settings] : oneFieldChanged()) {
    SCOPED_TRACE(field);
    e.message(settings, statusCheckMac);
    EXPECT_EQ(access().status(), statusWaiting);
  }
  e.message(goodSettings(), statusCheckMac);
  EXPECT_EQ(access().status(), statusCheckMac);

  connect();
  e.message(goodSettings(), statusPairFailed);
  EXPECT_EQ(access().status(), statusCheckMac);
}

// A failed attempt counts only while its settings are still the current
// ones, every field of them, and no link is up: a correction saved during
// the attempt must not wait out the old code's failure.
TEST(PairingFailed, CountsOnlyForTheCurrentSettingsWithoutALink) {
  constexpr std::chrono::seconds lockout{60};
  struct row {
    const char* name;
    Config attempt;
    bool linkUp;
    bool counted;
  };
  std::vector<row> rows = {{"the current settings", goodSettings(), false, true},
                           {"the current settings, a link up", goodSettings(), true, false}};
  for (const auto& [field, settings] : oneFieldChanged()) rows.push_back({field, settings, false, false});
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    engineFixture f;
    ASSERT_TRUE(f.e.configure(goodSettings()));
    if (r.linkUp) {
      ASSERT_TRUE(f.e.accept(std::make_shared<link>([] {}), goodSettings()));
    }
    const std::string before = f.e.snapshot().status;
    f.e.pairingFailed(r.attempt, lockout);
    const std::string after = f.e.snapshot().status;
    if (r.linkUp) {  // the link ends; a hold, had there been one, stays
      f.e.enable(false);
      f.e.enable(true);
    }
    const bool held = !f.e.attemptSettings().settings;
    if (r.counted) {
      EXPECT_EQ(after, statusPairFailed);
      EXPECT_TRUE(held);
      f.clock.now += lockout;
      EXPECT_TRUE(f.e.attemptSettings().settings) << "the wait ends with the lock-out time";
    } else {
      EXPECT_EQ(after, before);
      EXPECT_FALSE(held) << "the next attempt is held back";
    }
  }
}

// The reader of a link that something else already gave up (new settings,
// the exit) ends late; its drop must leave what came since alone.
TEST_F(EngineTest, TheLateEndOfALinkAlreadyGivenUpChangesNothing) {
  ASSERT_TRUE(e.configure(goodSettings()));
  const auto old = std::make_shared<link>([] {});
  ASSERT_TRUE(e.accept(old, goodSettings()));
  ASSERT_TRUE(e.configure(goodSettings()));  // saved again while connected: the link goes
  ASSERT_EQ(e.snapshot().status, statusConnecting);

  e.dropIfCurrent(*old);  // no link is current
  EXPECT_EQ(e.snapshot().status, statusConnecting);
  EXPECT_THAT(closedLater, ElementsAre(old));

  const auto next = std::make_shared<link>([] {});
  ASSERT_TRUE(e.accept(next, goodSettings()));
  e.dropIfCurrent(*old);  // another link is current
  EXPECT_EQ(access().peer(), next);
  EXPECT_FALSE(next->done());
  EXPECT_THAT(closedLater, ElementsAre(old));
}

TEST_F(EngineTest, DisableWhileReceivingReleasesOnceAndLeavesModeZero) {
  auto l = receivingLink();
  EXPECT_TRUE(deliver(key(kA, true)));
  e.capture(key(kLCtrl, true));
  emitted.clear();
  e.enable(false);
  EXPECT_THAT(emitted, ElementsAre(release));
  EXPECT_TRUE(l->done());
  EXPECT_EQ(access().peer(), nullptr);
  EXPECT_FALSE(access().receiving());
  EXPECT_TRUE(access().held().empty());
  EXPECT_TRUE(access().remoteHeld().empty());
  EXPECT_EQ(e.snapshot().mode, modeIdle);
}

TEST_F(EngineTest, DisableWhenNotReadyDoesNothing) {
  e.enable(false);
  e.message(e.snapshot().cfg, "kept");
  e.enable(false);
  EXPECT_EQ(access().status(), "kept");
  e.enable(true);
  EXPECT_EQ(access().status(), "kept");
  EXPECT_TRUE(access().ready());
}

TEST_F(EngineTest, DropEndsTheLinkAndForgetsThePeersScreenOnly) {
  auto l = sendingLink();
  locked([&](engineAccess& a) {
    crossing c = a.edge();
    c.armed = true;
    c.x = 5;
    a.setEdge(c);
    a.drop();
  });
  EXPECT_TRUE(l->done());
  EXPECT_THAT(closedLater, ElementsAre(l));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(access().peer(), nullptr);
  EXPECT_FALSE(access().sending());
  EXPECT_EQ(access().edge().local.w, 800);
  EXPECT_EQ(access().edge().local.h, 600);
  EXPECT_EQ(access().edge().remote.w, 0);
  EXPECT_EQ(access().edge().remote.h, 0);
  EXPECT_EQ(access().edge().side, 0);
  EXPECT_FALSE(access().edge().armed);
  EXPECT_EQ(access().edge().x, 0);
  EXPECT_EQ(e.snapshot().status, statusDropped);
}

TEST(EngineDefaults, DropClosesTheConnectionOnAnotherThread) {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  std::thread::id closer;
  heldTimers timer;
  engine e(engineDeps{
      .emit = [](const Event&) {}, .save = [](const Config&) { return result<>{}; }, .timer = timer});
  auto l = std::make_shared<link>([&] {
    std::lock_guard g(m);
    closed = true;
    closer = std::this_thread::get_id();
    cv.notify_all();
  });
  e.enable(true);
  ASSERT_TRUE(e.accept(l, e.snapshot().cfg));
  e.dropIfCurrent(*l);
  std::unique_lock g(m);
  ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return closed; }));
  EXPECT_NE(closer, std::this_thread::get_id());
}

// What every operation leaves behind, read with the lock held; a step that
// ran without the lock beside another thread's could leave any of it broken.
void expectInvariants(engineAccess& a) {
  EXPECT_FALSE(a.sending() && a.receiving());
  EXPECT_TRUE(a.peer() || (!a.sending() && !a.receiving()));
  EXPECT_TRUE(!a.peer() || a.ready());  // enable(false) drops the link
  EXPECT_TRUE(!a.edge().active || a.sending());
  EXPECT_TRUE(a.receiving() || a.remoteHeld().empty());
  if (a.sending()) return;
  // Motion is collected only while sending, and stopping resets it all.
  const pointerState& p = a.pointer();
  EXPECT_EQ(p.mode, sourceAuto);
  EXPECT_TRUE(p.dx == 0 && p.dy == 0 && p.probeX == 0 && p.probeY == 0);
  EXPECT_TRUE(p.flush == 0 && p.probe == 0);
}

// The frames of one link in queue order: input goes out only between a
// kindTakeControl and the next kindRelease.
void expectInputOnlyWhileTaken(const std::vector<Event>& frames) {
  bool taken = false;
  for (const Event& ev : frames) {
    if (ev.Kind == kindTakeControl) taken = true;
    else if (ev.Kind == kindRelease) taken = false;
    else if (ev.Kind != kindHeartbeat && ev.Kind != kindStopSending) {
      EXPECT_TRUE(taken) << testing::PrintToString(ev) << " outside a take-over";
    }
  }
}

// What the injector would still hold after replaying `emitted`: presses
// less releases, with kindRelease letting go of everything.
std::vector<int32_t> stillInjected(const std::vector<Event>& emitted) {
  std::vector<int32_t> down;
  for (const Event& ev : emitted) {
    if (ev.Kind == kindRelease) down.clear();
    if (ev.Kind != kindKey && ev.Kind != kindButton) continue;
    const int32_t code = ev.Kind == kindKey ? ev.A : 512 + ev.A;
    std::erase(down, code);
    if (ev.B != 0) down.push_back(code);
  }
  return down;
}

// The program's threads at once, each through the operations it calls: the
// network task accepting links, feeding frames and dropping on a rejection,
// a writer draining the link and asking for heartbeats, the real timer
// thread flushing motion, and the window thread capturing keys and hook
// motion.
TEST(EngineThreads, StayConsistentUnderConcurrentUse) {
  auto timerService = threadTimers();
  std::vector<Event> emitted;  // guarded by the engine lock, as emit runs under it
  engine e(engineDeps{
      .emit = [&](const Event& ev) { emitted.push_back(ev); },
      .save = [](const Config&) { return result<>{}; },
      .timer = *timerService,
  });
  e.enable(true);
  e.resize(800, 600);
  const Config settings = e.snapshot().cfg;
  std::atomic<bool> stop{false};
  std::atomic<int> links{0};

  std::thread reader([&] {
    const Event frames[] = {peerHeartbeat(-1, {640, 480}), takeControl, {kindKey, kA, 1},
                            {kindKey, kA, 0}, {kindPosition, 400, 300}, release, stopSending, {frameKind(9), 0, 0}};
    for (uint32_t n = 0; !stop; ++n) {
      auto l = std::make_shared<link>([] {});
      // Nothing else ends a link or changes the settings, so each is taken.
      EXPECT_TRUE(e.accept(l, settings));
      l->put(e.heartbeat());
      // The eight frames in a cycle through all of them, from a varying start
      // and up to the rejected one: input arrives while receiving, and a
      // link ends in every state.
      for (uint32_t i = n % 8; e.receive(l.get(), frames[i]); i = (i * 5 + 3) % 8) {
      }
      e.dropIfCurrent(*l);
      ++links;
    }
  });
  std::vector<std::vector<Event>> streams;  // the writer's, one per link
  std::thread writer([&] {
    std::shared_ptr<link> current;
    while (!stop) {
      auto l = [&] {
        engineAccess a(e);
        return a.peer();
      }();
      if (l && l != current) {
        current = l;
        streams.emplace_back();
      }
      Event ev;
      const link::wake w =
          l ? l->wait(std::chrono::steady_clock::now() + std::chrono::microseconds(200), ev) : link::wake::deadline;
      if (w == link::wake::deadline) e.heartbeat();
      if (w == link::wake::event) streams.back().push_back(ev);
    }
  });

  // Long enough for the reader to go through many links, short on any machine.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 20000 || (links < 2000 && std::chrono::steady_clock::now() < giveUp); ++i) {
    switch (i % 8) {
      case 0: e.capture(key(i % 16 == 0 ? kF8 : kA, true)); break;
      case 1: e.capture(key(i % 16 == 1 ? kF8 : kA, false)); break;
      case 2: e.rawMove(3, -2, false); break;
      case 3: {
        // The pointer rests at (400, 300): a small move while sending, then
        // while here one that arms the edge and one that crosses it.
        const cursorReader resting = [](int32_t& x, int32_t& y) {
          x = 400;
          y = 300;
          return true;
        };
        e.hookMotion(396, 301, resting, true);
        e.hookMotion(401, 300, resting, true);
        e.hookMotion(799, 300, resting, true);
        break;
      }
      case 4: e.action(i % 24 == 4); break;
      case 5: {
        engineAccess a(e);
        expectInvariants(a);
        break;
      }
      case 6: e.capture({kindWheel, 0, 120}); break;
      case 7: e.resize(800, 600); break;
    }
  }
  stop = true;
  reader.join();
  writer.join();
  {
    engineAccess a(e);
    expectInvariants(a);
  }
  for (const auto& frames : streams) expectInputOnlyWhileTaken(frames);
  e.enable(false);
  timerService.reset();  // no action can run past here
  engineAccess a(e);
  EXPECT_FALSE(a.sending() || a.receiving() || a.peer());
  EXPECT_THAT(stillInjected(emitted), IsEmpty()) << "a key the peer pressed left down here";
}

// ---- Received frames ------------------------------------------------------------

struct frameRow {
  Event ev;
  bool whileLocal;      // result while not receiving
  bool whileReceiving;  // result while receiving
};

TEST_F(EngineTest, ReceiveValidatesByKindAndState) {
  const frameRow rows[] = {
      {{kindKey, 255, 1}, true, true},
      {{kindKey, 0, 0}, true, true},
      {{kindKey, 256, 1}, true, false},
      {{kindKey, kA, 2}, true, false},
      {{kindKey, -1, 1}, true, false},
      {{kindKey, kA, -1}, true, false},
      {{kindKey, i32min, 0}, true, false},
      {{kindMove, -32767, 32767}, true, true},
      {{kindMove, -32768, 0}, true, false},
      {{kindMove, 0, 32768}, true, false},
      {{kindMove, i32max, i32min}, true, false},
      {{kindButton, 4, 1}, true, true},
      {{kindButton, 0, 0}, true, true},
      {{kindButton, 5, 1}, true, false},
      {{kindButton, -1, 0}, true, false},
      {{kindButton, 0, 2}, true, false},
      {{kindWheel, 32767, -32767}, true, true},
      {{kindWheel, 32768, 0}, true, false},
      {{kindWheel, 0, -32768}, true, false},
      {{kindPosition, 0, 0}, true, true},
      {{kindPosition, 32766, 32766}, true, true},
      {{kindPosition, 32767, 0}, true, false},
      {{kindPosition, 0, 32767}, true, false},
      {{kindPosition, -1, 10}, true, false},
      {{kindPosition, 10, -1}, true, false},
      {{frameKind(9), 0, 0}, false, false},
      {{frameKind(200), 1, 1}, false, false},
      {{frameKind(255), 0, 0}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.ev));
    {
      engineFixture f;
      f.connect(sideRight, {640, 480});
      EXPECT_EQ(f.deliver(row.ev), row.whileLocal);
      EXPECT_THAT(f.emitted, IsEmpty());
      EXPECT_FALSE(f.access().receiving());
    }
    {
      engineFixture f;
      f.connect(sideRight, {640, 480});
      f.deliver(takeControl);
      EXPECT_EQ(f.deliver(row.ev), row.whileReceiving);
      if (!row.whileReceiving) {
        EXPECT_THAT(f.emitted, IsEmpty());
      } else if (row.ev.Kind != kindPosition) {
        EXPECT_THAT(f.emitted, ElementsAre(row.ev));
      }
      EXPECT_TRUE(f.access().receiving());  // rejection is the reader's to act on
    }
  }
}

TEST(ControlFrames, IgnoreTheirOperands) {
  struct row {
    Event ev;
    bool fromSending;  // else from receiving, or local for kindTakeControl
    bool receiving;    // afterwards
  };
  const row rows[] = {
      {{kindTakeControl, 7, -1}, false, true},
      {{kindTakeControl, 0, 1}, true, true},
      {{kindRelease, i32min, 3}, false, false},
      {{kindStopSending, 1, 1}, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.ev));
    engineFixture f;
    auto l = f.connect(sideRight, {640, 480});
    if (r.fromSending) f.e.action(false);
    else if (r.ev.Kind == kindRelease) f.deliver(takeControl);
    engineFixture::drain(*l);
    f.emitted.clear();
    EXPECT_TRUE(f.deliver(r.ev));
    EXPECT_FALSE(f.access().sending());
    EXPECT_EQ(f.access().receiving(), r.receiving);
    EXPECT_EQ(releases(f.emitted), r.ev.Kind == kindRelease ? 1 : 0);
    EXPECT_THAT(engineFixture::drain(*l), IsEmpty());  // nothing is answered
  }
}

TEST_F(EngineTest, HeartbeatsNeverEndTheConnection) {
  connect();
  const Event rows[] = {{kindHeartbeat, 0, 0}, {kindHeartbeat, i32min, -1}, {kindHeartbeat, i32max, i32max},
                        {kindHeartbeat, heartbeatMagic + 3, 640 << 16 | 480}};
  for (const auto& ev : rows) {
    EXPECT_TRUE(deliver(ev));
    EXPECT_EQ(access().edge().remote.w, 0);
    EXPECT_EQ(access().edge().side, 0);
  }
}

TEST_F(EngineTest, FramesOnAStaleLinkEndItsReaderAndChangeNothing) {
  auto old = connect(sideRight, {640, 480});
  e.dropIfCurrent(*old);  // its reader runs on until its next frame
  auto current = connect(sideLeft, {1024, 768});
  const Event rows[] = {takeControl, {kindHeartbeat, heartbeatMagic - 2, 640 << 16 | 480}, {frameKind(9), 0, 0}};
  for (const auto& ev : rows) {
    EXPECT_FALSE(e.receive(old.get(), ev));
    EXPECT_FALSE(access().receiving());
    EXPECT_EQ(access().edge().side, sideLeft);
  }
  locked([&](engineAccess& a) { a.drop(); });
  EXPECT_FALSE(e.receive(current.get(), takeControl));
  EXPECT_FALSE(e.receive(nullptr, takeControl));
  EXPECT_FALSE(access().receiving());
}

TEST_F(EngineTest, ReceivedPositionIsLimitedToTheScreen) {
  receivingLink();
  const std::pair<Event, Event> rows[] = {
      {{kindPosition, 32766, 32766}, {kindPosition, 799, 599}},
      {{kindPosition, 800, 600}, {kindPosition, 799, 599}},
      {{kindPosition, 799, 0}, {kindPosition, 799, 0}},
      {{kindPosition, 12, 34}, {kindPosition, 12, 34}},
  };
  for (const auto& [in, out] : rows) {
    emitted.clear();
    EXPECT_TRUE(deliver(in));
    EXPECT_THAT(emitted, ElementsAre(out));
  }
}

TEST_F(EngineTest, ReceivedPositionWithoutValidLocalScreenEndsTheConnection) {
  receivingLink();
  e.resize(99, 600);
  EXPECT_FALSE(deliver({kindPosition, 10, 10}));
  e.resize(800, 32768);
  EXPECT_FALSE(deliver({kindPosition, 10, 10}));
  EXPECT_THAT(emitted, IsEmpty());
}

TEST(ReceivedPosition, ArmsTheEdgeOnlyInsideTheBand) {
  struct row {
    int32_t side;
    int32_t x, y;
    bool armed;
  };
  // 800 x 600 here: across is x beside, y above or below.
  const row rows[] = {
      {sideRight, 4, 300, false}, {sideRight, 5, 300, true},   {sideRight, 794, 0, true},
      {sideRight, 795, 300, false}, {sideRight, 32000, 300, false}, {sideLeft, 400, 599, true},
      {sideBelow, 400, 4, false},  {sideBelow, 0, 5, true},      {sideBelow, 400, 594, true},
      {sideAbove, 400, 595, false}, {sideAbove, 400, 30000, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "side " << r.side << " at " << r.x << "," << r.y);
    engineFixture f;
    f.connect(r.side, {640, 480});
    f.deliver(takeControl);
    EXPECT_TRUE(f.deliver({kindPosition, r.x, r.y}));
    EXPECT_EQ(f.access().edge().armed, r.armed);
  }
}

TEST_F(EngineTest, ReceivedKeysAndButtonsAreTrackedUntilReleased) {
  receivingLink();
  deliver(key(kA, true));
  deliver(button(1, true));
  deliver({kindWheel, 0, 120});
  EXPECT_TRUE(access().remoteHeld().has(kA));
  EXPECT_TRUE(access().remoteHeld().has(513));
  deliver(key(kA, false));
  EXPECT_FALSE(access().remoteHeld().has(kA));
  EXPECT_TRUE(access().remoteHeld().has(513));
  deliver(release);
  EXPECT_TRUE(access().remoteHeld().empty());
  EXPECT_FALSE(access().receiving());
}

TEST_F(EngineTest, InputFramesWhileLocalAreIgnored) {
  connect(sideRight, {640, 480});
  EXPECT_TRUE(deliver({kindMove, 5, 5}));
  EXPECT_TRUE(deliver(key(kA, true)));
  EXPECT_THAT(emitted, IsEmpty());
  EXPECT_TRUE(access().remoteHeld().empty());
}

TEST_F(EngineTest, SecondTakeControlReleasesWhatWasInjected) {
  receivingLink();
  deliver(key(kA, true));
  emitted.clear();
  EXPECT_TRUE(deliver(takeControl));
  EXPECT_THAT(emitted, ElementsAre(release));
  EXPECT_TRUE(access().receiving());
  EXPECT_TRUE(access().remoteHeld().empty());
}

// ---- Captured input ----------------------------------------------------------------

TEST_F(EngineTest, F8WithoutPeerPassesThrough) {
  EXPECT_FALSE(e.capture(key(kF8, true)));
  EXPECT_FALSE(e.capture(key(kF8, false)));
  EXPECT_FALSE(access().sending());
}

TEST_F(EngineTest, HeldF8SwitchesOnceAndIsWithheldWithItsRepeats) {
  auto l = connect(sideRight, {640, 480});
  EXPECT_TRUE(e.capture(key(kF8, true)));
  EXPECT_TRUE(access().sending());
  EXPECT_THAT(drain(*l), ElementsAre(takeControl));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(e.capture(key(kF8, true)));
  EXPECT_TRUE(e.capture(key(kF8, false)));
  EXPECT_TRUE(access().sending());
  EXPECT_THAT(drain(*l), IsEmpty());

  EXPECT_TRUE(e.capture(key(kF8, true)));
  EXPECT_TRUE(e.capture(key(kF8, false)));
  EXPECT_FALSE(access().sending());
  EXPECT_THAT(drain(*l), ElementsAre(release));
}

TEST_F(EngineTest, F8WhileReceivingReleasesAndTakesControl) {
  auto l = receivingLink();
  EXPECT_TRUE(e.capture(key(kF8, true)));
  EXPECT_THAT(emitted, ElementsAre(release));
  EXPECT_THAT(drain(*l), ElementsAre(takeControl));
  EXPECT_TRUE(access().sending());
  EXPECT_FALSE(access().receiving());
  EXPECT_FALSE(access().edge().active);  // relative motion after F8
}

TEST_F(EngineTest, CtrlAltEscWhileSendingReturnsAndWithholdsTheModifiersReleases) {
  auto l = sendingLink();
  EXPECT_TRUE(e.capture(key(kLCtrl, true)));
  EXPECT_TRUE(e.capture(key(kRAlt, true)));
  EXPECT_TRUE(e.capture(key(kEsc, true)));
  EXPECT_FALSE(access().sending());
  EXPECT_THAT(drain(*l), ElementsAre(key(kLCtrl, true), key(kRAlt, true), release));
  EXPECT_TRUE(e.capture(key(kEsc, false)));
  EXPECT_TRUE(e.capture(key(kRAlt, false)));
  EXPECT_TRUE(e.capture(key(kLCtrl, false)));
  EXPECT_THAT(drain(*l), IsEmpty());
  EXPECT_TRUE(access().swallowed().empty());
  EXPECT_TRUE(access().held().empty());
}

TEST_F(EngineTest, CtrlAltEscWhileReceivingStopsThePeerAndReleasesOnce) {
  auto l = receivingLink();
  EXPECT_FALSE(e.capture(key(kRCtrl, true)));
  EXPECT_FALSE(e.capture(key(kLAlt, true)));
  EXPECT_TRUE(e.capture(key(kEsc, true)));
  EXPECT_THAT(drain(*l), ElementsAre(stopSending));
  EXPECT_THAT(emitted, ElementsAre(release));
  EXPECT_FALSE(access().receiving());
  EXPECT_FALSE(access().sending());
  EXPECT_EQ(e.snapshot().mode, modeLocal);
}

TEST_F(EngineTest, CtrlAltEscWhileLocalSendsNothingAndWithholdsEsc) {
  auto l = connect(sideRight, {640, 480});
  EXPECT_FALSE(e.capture(key(kLCtrl, true)));
  EXPECT_FALSE(e.capture(key(kLAlt, true)));
  EXPECT_TRUE(e.capture(key(kEsc, true)));
  EXPECT_TRUE(e.capture(key(kEsc, true)));
  EXPECT_TRUE(e.capture(key(kEsc, false)));
  EXPECT_FALSE(e.capture(key(kLAlt, false)));
  EXPECT_THAT(drain(*l), IsEmpty());
  EXPECT_THAT(emitted, IsEmpty());
}

TEST_F(EngineTest, EscNeedsBothACtrlAndAnAlt) {
  const std::pair<std::vector<int32_t>, bool> rows[] = {
      {{kLCtrl, kLAlt}, true}, {{kRCtrl, kRAlt}, true}, {{kRCtrl, kLAlt}, true},
      {{kLCtrl}, false},       {{kRAlt}, false},        {{}, false},
      {{16, 17, 18}, false},  // the generic codes never come from the hooks
  };
  for (const auto& [mods, hot] : rows) {
    SCOPED_TRACE(testing::PrintToString(mods));
    engineFixture f;
    auto l = f.connect(sideRight, {640, 480});
    f.deliver(takeControl);
    for (int32_t m : mods) f.e.capture(key(m, true));
    EXPECT_EQ(f.e.capture(key(kEsc, true)), hot);
    EXPECT_EQ(f.access().receiving(), !hot);
    EXPECT_EQ(releases(f.emitted), hot ? 1 : 0);
  }
}

TEST_F(EngineTest, KeyHeldBeforeSendingKeepsReachingThisMachine) {
  auto l = connect(sideRight, {640, 480});
  EXPECT_FALSE(e.capture(key(kA, true)));
  e.action(false);
  drain(*l);
  EXPECT_FALSE(e.capture(key(kA, true)));  // a repeat
  EXPECT_FALSE(e.capture(key(kA, false)));
  EXPECT_THAT(drain(*l), IsEmpty());
}

TEST_F(EngineTest, KeyPressedWhileSendingStaysWithheldAfterControlReturns) {
  auto l = sendingLink();
  EXPECT_TRUE(e.capture(key(kA, true)));
  EXPECT_TRUE(e.capture(button(0, true)));
  EXPECT_TRUE(e.capture(key(kA, true)));  // repeats go again
  EXPECT_THAT(drain(*l), ElementsAre(key(kA, true), button(0, true), key(kA, true)));
  e.action(true);
  EXPECT_THAT(drain(*l), ElementsAre(release));
  EXPECT_TRUE(e.capture(key(kA, false)));
  EXPECT_TRUE(e.capture(button(0, false)));
  EXPECT_THAT(drain(*l), IsEmpty());
  EXPECT_FALSE(e.capture(key(kA, true)));  // a fresh press is this machine's again
}

TEST_F(EngineTest, WheelGoesToThePeerOnlyWhileSending) {
  auto l = connect(sideRight, {640, 480});
  EXPECT_FALSE(e.capture({kindWheel, 0, -120}));
  e.action(false);
  drain(*l);
  EXPECT_TRUE(e.capture({kindWheel, 120, 0}));
  EXPECT_THAT(drain(*l), ElementsAre(Event{kindWheel, 120, 0}));
}

TEST_F(EngineTest, PendingPointerMotionGoesOutBeforeTheEvent) {
  auto l = sendingLink();
  const Event rows[] = {key(kA, true), key(kA, true), {kindWheel, 0, 120}, key(kA, false)};
  for (const auto& ev : rows) {
    SCOPED_TRACE(testing::PrintToString(ev));
    locked([&](engineAccess& a) { a.addDelta(10, -5); });  // 6, -3 at the default speed
    EXPECT_TRUE(e.capture(ev));
    EXPECT_THAT(drain(*l), ElementsAre(Event{kindMove, 6, -3}, ev));
  }
}

TEST_F(EngineTest, FullOutQueueDropsTheLinkAndLeavesTheKeyHere) {
  auto l = sendingLink();
  fill(*l);
  EXPECT_EQ(l->queued(), link::room);
  EXPECT_FALSE(e.capture(key(kA, true)));
  EXPECT_TRUE(l->done());
  EXPECT_EQ(access().peer(), nullptr);
  EXPECT_FALSE(access().sending());
  EXPECT_EQ(e.snapshot().status, statusDropped);
  // The press reached this machine, so its release must too.
  EXPECT_FALSE(e.capture(key(kA, false)));
}

TEST_F(EngineTest, ToggleThatCannotQueueStaysLocal) {
  auto l = connect(sideRight, {640, 480});
  fill(*l);
  e.action(false);
  EXPECT_FALSE(access().sending());
  EXPECT_EQ(access().peer(), nullptr);
  e.action(false);  // no peer: nothing
  EXPECT_FALSE(access().sending());
}

TEST_F(EngineTest, ActionTogglesOrRestores) {
  auto l = connect(sideRight, {640, 480});
  e.action(true);  // already local
  EXPECT_THAT(drain(*l), IsEmpty());
  e.action(false);
  e.action(false);
  EXPECT_THAT(drain(*l), ElementsAre(takeControl, release));
  e.action(false);
  e.action(true);
  EXPECT_THAT(drain(*l), ElementsAre(takeControl, release));
  deliver(takeControl);
  e.action(true);
  EXPECT_THAT(drain(*l), ElementsAre(stopSending));
  EXPECT_EQ(releases(emitted), 1);
}

// Every way out of receiving hands the injector exactly one kindRelease.
TEST(LeavingReceiving, EmitsExactlyOneRelease) {
  const std::pair<const char*, std::function<void(engineFixture&)>> rows[] = {
      {"peer's release", [](engineFixture& f) { f.deliver(release); }},
      {"restore", [](engineFixture& f) { f.e.action(true); }},
      {"toggle", [](engineFixture& f) { f.e.action(false); }},
      {"F8", [](engineFixture& f) { f.e.capture(key(kF8, true)); }},
      {"Ctrl+Alt+Esc",
       [](engineFixture& f) {
         f.e.capture(key(kLCtrl, true));
         f.e.capture(key(kLAlt, true));
         f.e.capture(key(kEsc, true));
       }},
      {"drop", [](engineFixture& f) { f.locked([&](engineAccess& a) { a.drop(); }); }},
      {"disable", [](engineFixture& f) { f.e.enable(false); }},
      {"new settings", [](engineFixture& f) { ASSERT_TRUE(f.e.configure(goodSettings())); }},
      {"crossing the edge",
       [](engineFixture& f) {
         f.deliver(key(kA, false));
         f.locked([&](engineAccess& a) {
           a.cross(400, 300, 1, 0);
           EXPECT_TRUE(a.cross(799, 300, 1, 0));
         });
       }},
      {"restore with a full queue",
       [](engineFixture& f) {
         auto l = f.locked([&](engineAccess& a) { return a.peer(); });
         while (l->put(Event{})) {
         }
         f.e.action(true);
       }},
      {"toggle with a full queue",
       [](engineFixture& f) {
         auto l = f.locked([&](engineAccess& a) { return a.peer(); });
         while (l->put(Event{})) {
         }
         f.e.action(false);
       }},
  };
  for (const auto& [name, leave] : rows) {
    SCOPED_TRACE(name);
    engineFixture f;
    f.connect(sideRight, {640, 480});
    f.deliver(takeControl);
    f.deliver(key(kA, true));
    f.emitted.clear();
    leave(f);
    EXPECT_FALSE(f.access().receiving());
    EXPECT_EQ(releases(f.emitted), 1);
    EXPECT_TRUE(f.access().remoteHeld().empty());
  }
}


// A release that arrives while this side sends (the peer's last frame before
// it saw our take-over) only ends receiving, which is already over.
TEST_F(EngineTest, PeersReleaseWhileSendingKeepsSending) {
  auto l = sendingLink();
  EXPECT_TRUE(deliver(release));
  EXPECT_EQ(e.snapshot().mode, modeSending);
  EXPECT_THAT(emitted, IsEmpty());
  EXPECT_TRUE(e.capture(key(kA, true)));
  EXPECT_THAT(drain(*l), ElementsAre(key(kA, true)));
}

// All five buttons, the second extra one included, are withheld and sent
// with their releases, keep the pointer here while held, and keep the peer's
// pointer from being taken while the peer holds them.
TEST(EveryButton, IsCapturedTrackedAndReleasedAlike) {
  for (int32_t n = 0; n < 5; ++n) {
    SCOPED_TRACE(testing::Message() << "button " << n);
    {
      engineFixture f;
      auto l = f.connect(sideRight, {640, 480});
      f.e.action(false);
      EXPECT_TRUE(f.e.capture(button(n, true)));
      EXPECT_TRUE(f.e.capture(button(n, false)));
      EXPECT_TRUE(f.e.capture(button(n, true)));
      f.e.action(true);
      // Pressed while sending, let go here: still withheld, no longer sent.
      EXPECT_TRUE(f.e.capture(button(n, false)));
      EXPECT_THAT(engineFixture::drain(*l),
                  ElementsAre(takeControl, button(n, true), button(n, false), button(n, true), release));
      EXPECT_FALSE(f.e.capture(button(n, true)));  // a fresh press is this machine's again
    }
    {
      engineFixture f;
      f.connect(sideRight, {640, 480});
      f.access().cross(400, 300, 1, 0);
      EXPECT_FALSE(f.e.capture(button(n, true)));
      EXPECT_FALSE(f.access().cross(799, 300, 1, 0)) << "a drag crossed";
      EXPECT_FALSE(f.e.capture(button(n, false)));
      EXPECT_TRUE(f.access().cross(799, 300, 1, 0));
    }
    {
      engineFixture f;
      f.connect(sideRight, {640, 480});
      f.deliver(takeControl);
      f.deliver({kindPosition, 400, 300});
      EXPECT_TRUE(f.deliver(button(n, true)));
      EXPECT_FALSE(f.access().cross(799, 300, 1, 0)) << "crossed while the peer holds it";
      EXPECT_TRUE(f.deliver(button(n, false)));
      EXPECT_TRUE(f.access().cross(799, 300, 1, 0));
    }
  }
}

// ---- The input elsewhere ------------------------------------------------------------
//
// While another desktop or session has the input, or the machine sleeps, the
// hooks see nothing, releases included.

// The ways the engine hears that the hooks missed input: the input went
// elsewhere, leaving control with the peer or taking it back, or the hooks
// were found dropped and installed anew.
enum class missed { awayKept, awayTakenBack, hooksDropped };

void miss(engine& e, missed how) {
  if (how == missed::hooksDropped) e.letGo();
  else e.inputAway(how == missed::awayTakenBack);
}

const char* nameOf(missed how) {
  switch (how) {
    case missed::awayKept: return "away, control kept";
    case missed::awayTakenBack: return "away, control taken back";
    case missed::hooksDropped: return "hooks dropped";
  }
  return "";
}

// What the hooks missed no longer counts: a drag that ended elsewhere lets
// the pointer cross, Ctrl and Alt released elsewhere no longer make a plain
// Esc the way back, and an F8 released elsewhere does not make the next F8
// its repeat. Whether control comes back changes none of this.
TEST(InputAway, ForgetsWhatTheHooksCouldNotSeeGoUp) {
  for (missed how : {missed::awayKept, missed::awayTakenBack, missed::hooksDropped}) {
    SCOPED_TRACE(nameOf(how));
    {
      engineFixture f;
      f.connect(sideRight, {640, 480});
      EXPECT_FALSE(f.e.capture(button(0, true)));
      miss(f.e, how);
      EXPECT_TRUE(f.access().held().empty());
      EXPECT_FALSE(f.access().cross(400, 300, 1, 0));  // arms
      EXPECT_TRUE(f.access().cross(799, 300, 5, 0));
    }
    {
      engineFixture f;
      auto l = f.connect(sideRight, {640, 480});
      EXPECT_TRUE(f.deliver(takeControl));
      f.e.capture(key(kLCtrl, true));
      f.e.capture(key(kLAlt, true));
      miss(f.e, how);
      f.e.inputBack();
      if (how == missed::awayTakenBack) {
        EXPECT_TRUE(f.deliver(takeControl));  // the peer takes control again
      }
      f.emitted.clear();
      engineFixture::drain(*l);
      EXPECT_FALSE(f.e.capture(key(kEsc, true)));
      EXPECT_FALSE(f.e.capture(key(kEsc, false)));
      EXPECT_TRUE(f.access().receiving());
      EXPECT_THAT(engineFixture::drain(*l), IsEmpty());
      EXPECT_THAT(f.emitted, IsEmpty());
    }
    {
      engineFixture f;
      auto l = f.connect(sideRight, {640, 480});
      EXPECT_TRUE(f.e.capture(key(kF8, true)));  // its release never comes
      EXPECT_TRUE(f.access().sending());
      miss(f.e, how);
      f.e.inputBack();
      EXPECT_TRUE(f.access().swallowed().empty());
      const bool sendingBefore = f.access().sending();
      EXPECT_TRUE(f.e.capture(key(kF8, true)));
      EXPECT_NE(f.access().sending(), sendingBefore);
    }
  }
}

// While sending, the peer first gets the release of what it was forwarded
// and is still down, in ordinary frames, and only then (when control comes
// back) kindRelease, while the link still stands. A key that was already
// down when sending began was never forwarded and is not released there.
TEST_F(EngineTest, WhileSendingThePeerGetsTheReleasesOfWhatItHolds) {
  struct row {
    missed how;
    std::vector<Event> frames;
    bool sendingAfter;
  };
  const std::vector<Event> held = {key(kA, false), key(kLCtrl, false), button(0, false), button(4, false)};
  std::vector<Event> heldThenRelease = held;
  heldThenRelease.push_back(release);
  const row rows[] = {
      {missed::awayKept, held, true},
      {missed::awayTakenBack, heldThenRelease, false},
      {missed::hooksDropped, held, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(nameOf(r.how));
    engineFixture f;
    auto l = f.connect(sideRight, {640, 480});
    EXPECT_FALSE(f.e.capture(key(kRAlt, true)));  // down before sending began
    f.e.action(false);
    for (const Event& ev : {key(kLCtrl, true), key(kA, true), button(4, true), button(0, true),
                            key(66, true), key(66, false)})
      EXPECT_TRUE(f.e.capture(ev));
    engineFixture::drain(*l);
    miss(f.e, r.how);
    EXPECT_EQ(engineFixture::drain(*l), r.frames);
    EXPECT_EQ(f.access().peer(), l);
    EXPECT_EQ(f.access().sending(), r.sendingAfter);
    EXPECT_TRUE(f.access().held().empty());
    EXPECT_TRUE(f.access().swallowed().empty());
    EXPECT_THAT(f.emitted, IsEmpty());
  }
}

// While receiving, taking control back stops the peer and releases what it
// pressed here; the screen saver's desktop leaves control with the peer.
// Whatever was injected as released while the input was away (the system
// refused it) is released once more when it is back, once, except what the
// peer has pressed again since.
TEST_F(EngineTest, WhileReceivingTheReturnRepeatsTheReleasesInjectedMeanwhile) {
  {
    auto l = receivingLink();
    EXPECT_TRUE(deliver(key(kA, true)));
    EXPECT_TRUE(deliver(button(1, true)));
    emitted.clear();
    e.inputAway(true);
    EXPECT_THAT(drain(*l), ElementsAre(stopSending));
    EXPECT_THAT(emitted, ElementsAre(release));
    EXPECT_FALSE(access().receiving());
    e.inputBack();
    EXPECT_THAT(emitted, ElementsAre(release, key(kA, false), button(1, false)));
    e.inputBack();
    e.inputAway(true);
    e.inputBack();
    EXPECT_EQ(emitted.size(), 3u);
    e.dropIfCurrent(*l);
  }
  {
    auto l = receivingLink();
    EXPECT_TRUE(deliver(key(kA, true)));
    EXPECT_TRUE(deliver(key(kLCtrl, true)));
    emitted.clear();
    e.inputAway(false);
    EXPECT_THAT(drain(*l), IsEmpty());
    EXPECT_TRUE(access().receiving());
    EXPECT_THAT(emitted, IsEmpty());
    EXPECT_TRUE(deliver(key(kA, false)));
    EXPECT_TRUE(deliver(key(kLCtrl, false)));
    EXPECT_TRUE(deliver(key(kLCtrl, true)));  // down again, as far as the peer knows
    e.inputBack();
    EXPECT_THAT(emitted, ElementsAre(key(kA, false), key(kLCtrl, false), key(kLCtrl, true), key(kA, false)));
    EXPECT_TRUE(deliver(key(66, false)));
    e.inputBack();
    EXPECT_EQ(emitted.size(), 5u);
  }
}

// The return repeats only what was released while the input was away: an
// up, a kindRelease or a repeated take-over delivered before it went away
// reached this machine then, and repeating it would let go of a key the
// user may hold again by the time the input is back.
TEST_F(EngineTest, TheReturnRepeatsNothingDeliveredBeforeTheAbsence) {
  const struct {
    const char* name;
    std::vector<Event> before;  // delivered while receiving, before the absence
  } rows[] = {
      {"a key and a button up", {key(kA, true), key(kA, false), button(2, true), button(2, false)}},
      {"kindRelease", {key(kA, true), button(2, true), release, takeControl}},
      {"a repeated take-over", {key(kA, true), button(2, true), takeControl}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    engineFixture f;
    f.connect(sideRight, {640, 480});
    ASSERT_TRUE(f.deliver(takeControl));
    for (const Event& ev : r.before) ASSERT_TRUE(f.deliver(ev));
    f.emitted.clear();
    f.e.inputAway(false);
    f.e.inputBack();
    EXPECT_THAT(f.emitted, IsEmpty());
  }
}

// Dropped hooks leave the input here: while receiving, letting go sends and
// injects nothing and leaves the peer in control, and since nothing was
// away, no later return repeats a release.
TEST_F(EngineTest, LettingGoWhileReceivingChangesNothingNowOrAtALaterReturn) {
  auto l = receivingLink();
  EXPECT_TRUE(deliver(key(kA, true)));
  emitted.clear();
  e.letGo();
  EXPECT_THAT(drain(*l), IsEmpty());
  EXPECT_THAT(emitted, IsEmpty());
  EXPECT_TRUE(access().receiving());
  EXPECT_TRUE(deliver(key(kA, false)));
  e.inputBack();
  EXPECT_THAT(emitted, ElementsAre(key(kA, false)));
}

// Waking from sleep ends the link the peer has long given up, as a lost link
// ends, and leaves the status alone when there was none.
TEST_F(EngineTest, ResumingEndsTheLinkOnly) {
  e.message(e.snapshot().cfg, statusCheckMac);
  e.resumed();
  EXPECT_EQ(access().status(), statusCheckMac);
  auto l = receivingLink();
  emitted.clear();
  e.resumed();
  EXPECT_TRUE(l->done());
  EXPECT_EQ(access().peer(), nullptr);
  EXPECT_EQ(access().status(), statusDropped);
  EXPECT_THAT(emitted, ElementsAre(release));
}

// At exit the peer is let go before the link closes, as a lock lets it go:
// while sending, the release of each forwarded key and button still down,
// then kindRelease; while receiving, kindStopSending. The link stays up.
TEST(LetGo, ThePeerGetsWhatALockGivesItInTheSameState) {
  const struct {
    const char* name;
    std::function<void(engineFixture&)> state;
    std::vector<Event> frames;
    std::vector<Event> emitted;
  } rows[] = {
      {"sending",
       [](engineFixture& f) {
         EXPECT_FALSE(f.e.capture(key(kRAlt, true)));  // down before sending began
         f.e.action(false);
         for (const Event& ev : {key(kLCtrl, true), button(0, true), key(kA, true), key(kA, false)})
           EXPECT_TRUE(f.e.capture(ev));
       },
       {key(kLCtrl, false), button(0, false), release},
       {}},
      {"receiving",
       [](engineFixture& f) {
         EXPECT_TRUE(f.deliver(takeControl));
         EXPECT_TRUE(f.deliver(key(kA, true)));
       },
       {stopSending},
       {release}},
      {"local", [](engineFixture&) {}, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    engineFixture f;
    auto l = f.connect(sideRight, {640, 480});
    r.state(f);
    engineFixture::drain(*l);
    f.emitted.clear();
    // Nobody writes here: whatever was queued is still waiting at the limit.
    EXPECT_EQ(f.e.letGoBeforeExit(std::chrono::milliseconds(0)), r.frames.empty());
    EXPECT_EQ(engineFixture::drain(*l), r.frames);
    EXPECT_EQ(f.emitted, r.emitted);
    EXPECT_EQ(f.access().peer(), l);
    EXPECT_FALSE(f.access().sending());
    EXPECT_FALSE(f.access().receiving());
  }
  engineFixture none;
  EXPECT_TRUE(none.e.letGoBeforeExit(std::chrono::milliseconds(0)));
}

// The wait for the writer holds no lock: a writer that needs the engine lock
// between frames (for its heartbeat) still sends everything in time.
TEST(LetGo, WaitsForTheWriterWithNoLockHeld) {
  engineFixture f;
  auto l = f.connect(sideRight, {640, 480});
  f.e.action(false);
  EXPECT_TRUE(f.e.capture(key(kLCtrl, true)));
  std::vector<Event> written;
  std::thread writer([&] {
    Event ev;
    while (l->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60), ev) == link::wake::event) {
      f.e.heartbeat();
      written.push_back(ev);
    }
  });
  EXPECT_TRUE(f.e.letGoBeforeExit(std::chrono::seconds(60)));
  f.e.enable(false);  // raises done: the writer ends
  writer.join();
  EXPECT_EQ(written, (std::vector<Event>{takeControl, key(kLCtrl, true), key(kLCtrl, false), release}));
}

// A link given up while the exit waits for its writer ends the wait then,
// not at the limit: a writer that failed never comes back for more.
TEST(LetGo, ALinkGivenUpEndsTheWaitForItsWriter) {
  link l([] {});
  ASSERT_TRUE(l.put(Event{kindRelease}));
  std::thread giveUp([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most often while the wait below waits
    l.raiseDone();
  });
  // Past the test's own time limit: a wait that missed the end would fail it.
  EXPECT_FALSE(l.waitSent(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  giveUp.join();
}

// Once the link is given up its writer ends, even with events still waiting.
TEST_F(EngineTest, DroppedLinkHandsItsWriterDoneBeforeWaitingEvents) {
  auto l = sendingLink();
  EXPECT_TRUE(e.capture(key(kA, true)));
  EXPECT_TRUE(e.capture(key(kA, false)));
  e.enable(false);
  Event ev{kindWheel, 1, 2};
  EXPECT_EQ(l->wait(std::chrono::steady_clock::now() + std::chrono::seconds(5), ev), link::wake::done);
  EXPECT_EQ(ev, (Event{kindWheel, 1, 2}));
  EXPECT_EQ(l->wait(timePoint{}, ev), link::wake::done);
}

}  // namespace
}  // namespace quillmere
