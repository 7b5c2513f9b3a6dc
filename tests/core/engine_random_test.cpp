// Long random runs of peer frames and local input against the engine's
// promises: the control invariants, one kindRelease per exit from receiving,
// nothing stuck on either machine, and only the frames each state may send.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "core/connection_manager.h"
#include "support/engine_fixture.h"

namespace quillmere {
namespace {

using test_support::engineAccess;
using test_support::engineFixture;
using test_support::peerHeartbeat;

constexpr int32_t i32min = std::numeric_limits<int32_t>::min();
constexpr int32_t i32max = std::numeric_limits<int32_t>::max();

// Operands worth hitting: every boundary of the validation and of the screens.
constexpr std::array<int32_t, 28> operands = {
    0,     1,     2,      4,      5,      -1,     27,     119,    162,    164,
    255,   256,   516,    599,    600,    799,    800,    32766,  32767,  32768,
    -32767, -32768, 65536, i32min, i32max, heartbeatMagic, heartbeatMagic - 2, heartbeatMagic + 3};
constexpr std::array<int32_t, 10> keys = {27, 119, 162, 163, 164, 165, 65, 66, 16, 255};
constexpr std::array<int32_t, 20> coords = {-1,  0,   1,   2,   4,   5,   300, 400, 594, 595,
                                            597, 598, 599, 600, 794, 795, 797, 798, 799, 800};
constexpr std::array<screen, 6> screens = {
    screen{640, 480}, screen{800, 600}, screen{1920, 1080}, screen{99, 480}, screen{640, 32768}, screen{100, 100}};

struct runner {
  explicit runner(uint32_t seed) : rng(seed) {}

  std::mt19937 rng;
  engineFixture f;
  std::shared_ptr<link> stale;       // a link that was replaced
  std::set<int32_t> physical;        // keys and buttons down under the user's fingers
  std::set<int32_t> seenHere;        // down as far as this machine's input knows
  std::set<int32_t> peerDown;        // down on the peer, from the frames it got
  link* modelled = nullptr;          // the link peerDown belongs to

  // Per step.
  bool frameStep = false;
  bool tookOverWhileReceiving = false;
  bool keepQueue = false;  // left full for the next step to overflow

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool chance(int percent) { return pick(100) < percent; }
  template <class T, size_t N>
  T any(const std::array<T, N>& a) { return a[size_t(pick(int(N)))]; }
  int32_t operand() { return chance(70) ? any(operands) : int32_t(rng()); }

  void connect() {
    const int32_t sides[] = {sideRight, sideLeft, sideBelow, sideAbove, sideNone};
    f.connect(sides[pick(5)], chance(80) ? screens[size_t(pick(3))] : any(screens));
  }

  void deliver(const Event& ev) {
    auto l = f.locked([&](engineAccess& a) { return a.peer(); });
    const bool wasReceiving = f.access().receiving();
    if (!f.e.receive(l.get(), ev)) {
      // What the reader does when receive says stop.
      f.locked([&](engineAccess& a) {
        if (a.peer() == l) a.drop();
      });
      return;
    }
    tookOverWhileReceiving = wasReceiving && ev.Kind == kindTakeControl;
  }

  void capture(const Event& ev) {
    const bool withheld = f.e.capture(ev);
    if (ev.Kind != kindKey && ev.Kind != kindButton) return;
    const int32_t code = ev.Kind == kindKey ? ev.A : 512 + ev.A;
    if (ev.B != 0) physical.insert(code);
    else physical.erase(code);
    if (!withheld) {
      if (ev.B != 0) seenHere.insert(code);
      else seenHere.erase(code);
    } else if (ev.B == 0) {
      EXPECT_FALSE(seenHere.contains(code)) << "release of " << code << " withheld after its press went through";
    }
  }

  void captureSomething() {
    if (!physical.empty() && chance(85)) {
      // Let go of something held, or repeat it.
      auto it = physical.begin();
      std::advance(it, pick(int(physical.size())));
      const int32_t code = *it;
      const bool down = chance(20);
      capture(code >= 512 ? Event{kindButton, code - 512, down} : Event{kindKey, code, down});
      return;
    }
    const int r = pick(10);
    if (r < 6) capture({kindKey, any(keys), chance(95) ? 1 : 0});  // rare stray releases
    else if (r < 9) capture({kindButton, pick(5), 1});
    else capture({kindWheel, chance(50) ? 120 : 0, chance(50) ? -120 : 0});
  }

  // The pointer moving a few steps one way, as the Pipeline reports it while
  // not sending; stops once control has moved.
  void sweep() {
    int32_t x = any(coords), y = any(coords);
    const int32_t dx = pick(7) - 3, dy = pick(7) - 3;
    for (int n = pick(12); n >= 0; --n, x += dx, y += dy)
      if (f.locked([&](engineAccess& a) { return a.cross(x, y, dx, dy); })) break;
  }

  // Motion gathered while sending, often straight back toward this screen.
  void track() {
    f.locked([&](engineAccess& a) {
      if (!a.sending()) return;
      int32_t dx = pick(2001) - 1000, dy = pick(2001) - 1000;
      if (a.edge().active && chance(50)) {
        const int32_t back = a.edge().side > 0 ? -700 : 700;
        dx = a.edge().vertical() ? 0 : back;
        dy = a.edge().vertical() ? back : 0;
      }
      a.sendMove(dx, dy);
    });
  }

  // Mostly well-formed frames, with every boundary and some garbage.
  Event frame() {
    if (chance(5)) return {frameKind(pick(256)), operand(), operand()};
    const frameKind kind = frameKind(pick(9));
    if (chance(10)) return {kind, operand(), operand()};
    switch (kind) {
      case kindKey: return {kind, any(keys), pick(2)};
      case kindButton: return {kind, pick(5), pick(2)};
      case kindPosition: return {kind, std::max(any(coords), 0), std::max(any(coords), 0)};
      case kindHeartbeat: return peerHeartbeat(pick(6) - 3, chance(80) ? screens[size_t(pick(3))] : any(screens));
      default: return {kind, pick(241) - 120, pick(241) - 120};
    }
  }

  void step() {
    frameStep = tookOverWhileReceiving = keepQueue = false;
    const bool peer = f.locked([&](engineAccess& a) { return a.peer() != nullptr; });
    if (!peer && chance(60)) {
      connect();
      return;
    }
    if (f.access().edge().active && chance(30)) {
      track();
      return;
    }
    switch (pick(21)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        frameStep = true;
        deliver(frame());
        break;
      case 5:
        if (stale) {
          const auto before = f.e.snapshot();
          EXPECT_FALSE(f.e.receive(stale.get(), {kindTakeControl, 0, 0}));
          EXPECT_EQ(f.e.snapshot().mode, before.mode);
        }
        break;
      case 6:
      case 7:
      case 8:
      case 9:
        captureSomething();
        break;
      case 10:
      case 11:
      case 12:
        sweep();
        break;
      case 13:
        if (chance(50)) f.locked([&](engineAccess& a) { a.hookMove(pick(41) - 20, pick(41) - 20, chance(70)); });
        else f.e.rawMove(pick(41) - 20, pick(41) - 20, chance(10));
        break;
      case 14:
        track();
        break;
      case 15:
        f.timer.advance(std::chrono::microseconds(pick(6000)));
        break;
      case 16:
        f.e.action(chance(50));
        break;
      case 17:
        if (chance(30)) f.locked([&](engineAccess& a) { a.drop(); });
        break;
      case 18:
        if (peer && chance(20)) {
          // The queue nearly full, so that the next few puts overflow it.
          auto l = f.locked([&](engineAccess& a) { return a.peer(); });
          while (l->queued() < link::room - size_t(pick(3))) l->put(Event{kindHeartbeat});
          keepQueue = true;
        }
        break;
      case 19:
        if (chance(10) && physical.empty()) {
          // Off and on again with nothing held (held keys are forgotten).
          f.e.enable(false);
          f.e.enable(true);
        } else if (chance(10)) {
          ASSERT_TRUE(f.e.configure({0, "192.168.1.20", "123456", false, 0}));
        } else {
          const screen s = chance(80) ? screen{800, 600} : any(screens);
          f.e.resize(s.w, s.h);
        }
        break;
      case 20:
        if (peer && chance(30)) {
          // The old link stays around, as its reader may still be running.
          stale = f.locked([&](engineAccess& a) { return a.peer(); });
          f.locked([&](engineAccess& a) { a.drop(); });
          connect();
        }
        break;
    }
  }

  void run(int steps) {
    for (int i = 0; i < steps && !testing::Test::HasFailure(); ++i) {
      const bool wasSending = f.access().sending(), wasReceiving = f.access().receiving();
      f.emitted.clear();
      step();
      SCOPED_TRACE(testing::Message() << "step " << i);
      check(wasSending, wasReceiving);
    }
  }

  void check(bool wasSending, bool wasReceiving) {
    engineAccess a(f.e);
    EXPECT_FALSE(a.sending() && a.receiving());
    EXPECT_TRUE(a.peer() || (!a.sending() && !a.receiving()));
    EXPECT_TRUE(!a.edge().active || a.sending());
    EXPECT_TRUE(a.receiving() || a.remoteHeld().empty());

    // Injection: one release per exit from receiving (or per repeated
    // take-over), input only while receiving, a position also on a return.
    const long releases = std::ranges::count(f.emitted, Event{kindRelease});
    const bool left = wasReceiving && (!a.receiving() || tookOverWhileReceiving);
    EXPECT_EQ(releases, left ? 1 : 0);
    for (const Event& ev : f.emitted) {
      if (ev.Kind == kindRelease) continue;
      if (ev.Kind == kindPosition)
        EXPECT_TRUE((frameStep && wasReceiving) || (wasSending && !a.sending()));
      else
        EXPECT_TRUE(frameStep && wasReceiving && a.receiving()) << int(ev.Kind);
    }

    // The wire: what each change of state may send, and nothing left held on
    // the peer once this side stops sending.
    if (!a.peer()) {
      modelled = nullptr;
      peerDown.clear();
      return;
    }
    if (modelled != a.peer().get()) {
      modelled = a.peer().get();
      peerDown.clear();
    }
    if (keepQueue) return;
    for (const Event& ev : engineFixture::drain(*a.peer())) {
      switch (ev.Kind) {
        case kindHeartbeat:
          break;
        case kindTakeControl:
          EXPECT_TRUE(!wasSending && a.sending());
          break;
        case kindRelease:
          EXPECT_TRUE(wasSending && !a.sending());
          peerDown.clear();
          break;
        case kindStopSending:
          EXPECT_TRUE(wasReceiving && !a.receiving() && !a.sending());
          break;
        case kindPosition:
          EXPECT_TRUE(wasSending || a.sending());
          break;
        case kindKey:
        case kindButton:
          EXPECT_TRUE(wasSending);
          if (ev.B != 0) peerDown.insert(ev.Kind == kindKey ? ev.A : 512 + ev.A);
          else peerDown.erase(ev.Kind == kindKey ? ev.A : 512 + ev.A);
          break;
        case kindMove:
        case kindWheel:
          EXPECT_TRUE(wasSending);
          break;
        default:
          ADD_FAILURE() << "sent kind " << int(ev.Kind);
      }
    }
    // Taken over or stopped by the peer: what it holds is its own to release.
    if (frameStep && wasSending && !a.sending()) peerDown.clear();
    EXPECT_TRUE(a.sending() || peerDown.empty()) << "a key left down on the peer";
  }
};

TEST(EngineRandom, KeepsItsPromisesOverLongRuns) {
  for (uint32_t seed : {1u, 2u, 3u, 20240611u, 0xC0FFEEu}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    runner r(seed);
    r.run(40000);
  }
}

}  // namespace
}  // namespace quillmere
