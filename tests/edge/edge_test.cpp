#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "core/engine.h"
#include "edge/edge.h"
#include "support/engine_fixture.h"

namespace quillmere {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using test_support::engineAccess;
using test_support::engineFixture;
using test_support::peerHeartbeat;
using test_support::release;
using test_support::stopSending;
using test_support::takeControl;

// ---- Geometry --------------------------------------------------------------------

TEST(MapHeight, MapsEndsToEndsAndRoundsHalvesUp) {
  struct row {
    int32_t v, from, to, want;
  };
  const row rows[] = {
      {300, 600, 480, 240},  {240, 480, 600, 300},  {0, 600, 480, 0},
      {599, 600, 480, 479},  {479, 480, 600, 599},  {-5, 600, 480, 0},
      {1000, 600, 480, 479}, {123, 600, 600, 123},  {400, 800, 640, 320},
      {320, 640, 800, 400},  {1, 101, 51, 1},       {1, 101, 50, 0},   // 0.5 up, 0.49 down
      {32766, 32767, 32767, 32766}, {16383, 32767, 100, 50},
  };
  for (const auto& r : rows)
    EXPECT_EQ(mapHeight(r.v, r.from, r.to), r.want) << r.v << " " << r.from << "->" << r.to;
}

TEST(Landing, TenPixelsInsideTheEnteredEdge) {
  const int32_t rows[][3] = {{1, 640, 10}, {2, 480, 10}, {-1, 800, 789}, {-2, 600, 589}};
  for (const auto& [side, size, want] : rows) EXPECT_EQ(landing(side, size), want) << side;
}

TEST(Screen, ValidFrom100To32767) {
  const std::pair<screen, bool> rows[] = {
      {{100, 100}, true},   {{32767, 32767}, true}, {{99, 600}, false}, {{800, 99}, false},
      {{32768, 600}, false}, {{800, 32768}, false}, {{0, 0}, false},    {{-800, 600}, false},
  };
  for (const auto& [s, ok] : rows) EXPECT_EQ(s.valid(), ok) << s.w << "x" << s.h;
}

// ---- Heartbeats --------------------------------------------------------------------

TEST(Heartbeat, CarriesTheLocalSizeOrZerosWhenItIsNotValid) {
  struct row {
    screen local;
    Event want;
  };
  const row rows[] = {
      {{800, 600}, {kindHeartbeat, heartbeatMagic, 800 << 16 | 600}},
      {{32767, 100}, {kindHeartbeat, heartbeatMagic, 32767 << 16 | 100}},
      {{99, 600}, {kindHeartbeat, 0, 0}},
      {{800, 32768}, {kindHeartbeat, 0, 0}},
      {{32768, 600}, {kindHeartbeat, 0, 0}},
  };
  for (const auto& r : rows) {
    engineFixture f;
    f.e.resize(r.local.w, r.local.h);
    EXPECT_EQ(f.e.heartbeat(), r.want) << r.local.w << "x" << r.local.h;
  }
}

TEST(Heartbeat, SaysCodeThreeOnceTheScreensAreStacked) {
  const std::pair<int32_t, int32_t> rows[] = {
      {sideBelow, 3}, {sideAbove, 3}, {sideRight, 0}, {sideLeft, 0}, {sideNone, 0}};
  for (const auto& [side, code] : rows) {
    engineFixture f;
    f.connect(side, {640, 480});
    EXPECT_EQ(f.e.heartbeat().A, heartbeatMagic + code) << side;
  }
}

TEST(Advertise, AcceptsValidHeartbeatsAndNegatesTheCode) {
  const std::pair<int32_t, int32_t> rows[] = {{1, -1}, {-1, 1}, {2, -2}, {-2, 2}, {0, 0}};
  for (const auto& [code, side] : rows) {
    engineFixture f;
    f.connect();
    EXPECT_TRUE(f.deliver(peerHeartbeat(code, {1440, 900})));
    EXPECT_EQ(f.access().edge().side, side) << code;
    EXPECT_EQ(f.access().edge().remote.w, 1440);
    EXPECT_EQ(f.access().edge().remote.h, 900);
  }
}

TEST(Advertise, IgnoresMalformedHeartbeatsAndKeepsTheLastAccepted) {
  const std::pair<const char*, Event> rows[] = {
      {"code 3", peerHeartbeat(3, {1440, 900})},
      {"code 4", peerHeartbeat(4, {1440, 900})},
      {"code -3", peerHeartbeat(-3, {1440, 900})},
      {"keep-alive zeros", {kindHeartbeat, 0, 0}},
      {"far-off A", {kindHeartbeat, std::numeric_limits<int32_t>::min(), 1440 << 16 | 900}},
      {"height 32768", {kindHeartbeat, heartbeatMagic - 1, 1440 << 16 | 0x8000}},
      {"height 99", peerHeartbeat(-1, {1440, 99})},
      {"width 99", peerHeartbeat(-1, {99, 900})},
      {"negative B", {kindHeartbeat, heartbeatMagic - 1, -1}},
  };
  for (const auto& [name, ev] : rows) {
    SCOPED_TRACE(name);
    engineFixture f;
    f.connect(sideRight, {640, 480});
    EXPECT_TRUE(f.deliver(ev));
    EXPECT_EQ(f.access().edge().side, sideRight);
    EXPECT_EQ(f.access().edge().remote.w, 640);
    EXPECT_EQ(f.access().edge().remote.h, 480);
  }
}

// Each half of the size field is an unsigned 16-bit number; only 100..32767
// is a screen, up to the top of the range and past it.
TEST(Advertise, TakesEachSizeHalfUpTo32767Only) {
  const struct {
    uint32_t w, h;
    bool taken;
  } rows[] = {
      {32767, 900, true},   {1440, 32767, true},  {32767, 32767, true},
      {32768, 900, false},  {65535, 900, false},  {1440, 32768, false},
      {1440, 65535, false}, {65535, 65535, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + " x " + std::to_string(r.h));
    engineFixture f;
    f.connect(sideRight, {640, 480});
    EXPECT_TRUE(f.deliver({kindHeartbeat, heartbeatMagic - 1, int32_t(r.w << 16 | r.h)}));
    const screen remote = f.access().edge().remote;
    EXPECT_EQ(remote.w, r.taken ? int32_t(r.w) : 640);
    EXPECT_EQ(remote.h, r.taken ? int32_t(r.h) : 480);
  }
}

TEST(Advertise, UnplacedPeerAllowsOnlyF8) {
  engineFixture f;
  f.connect(sideRight, {640, 480});
  f.deliver(peerHeartbeat(0, {640, 480}));
  EXPECT_EQ(f.e.snapshot().status, "已连接 \u00B7 仅 F8 切换");
  f.locked([&](engineAccess& a) {
    a.cross(400, 300, 1, 0);
    EXPECT_FALSE(a.cross(799, 300, 1, 0));
  });
}

// ---- Crossing --------------------------------------------------------------------

// One arrangement, with the points that take the pointer over and back. This
// screen is 800 x 600, the peer's 640 x 480.
struct arrangement {
  int32_t side;
  int32_t trigX, trigY, dx, dy;  // a crossing motion at the trigger line
  Event landing;                 // first kindPosition on the peer
  int32_t backDx, backDy;        // motion that returns from there
  Event home;                    // where this machine's pointer is put
};

const arrangement arrangements[] = {
    {sideRight, 798, 300, 1, 0, {kindPosition, 10, 240}, -15, 0, {kindPosition, 789, 300}},
    {sideLeft, 1, 300, -1, 0, {kindPosition, 629, 240}, 15, 0, {kindPosition, 10, 300}},
    {sideBelow, 400, 598, 0, 1, {kindPosition, 320, 10}, 0, -15, {kindPosition, 400, 589}},
    {sideAbove, 400, 1, 0, -1, {kindPosition, 320, 469}, 0, 15, {kindPosition, 400, 10}},
};

// The record's own decisions, without an engine: each refusal on the way
// to the trigger line, the crossing itself, then tracking and the return.
TEST(CrossingRecord, EntersAtTheTriggerLineAndComesBackOverTheSharedEdge) {
  for (const auto& arr : arrangements) {
    SCOPED_TRACE(testing::Message() << "side " << arr.side);
    crossing c{.local = {800, 600}, .remote = {640, 480}, .side = arr.side};
    EXPECT_EQ(c.move(3, -2, true).toPeer, (Event{kindMove, 3, -2}));  // not active: relative
    EXPECT_FALSE(c.enter(arr.trigX, arr.trigY, arr.dx, arr.dy, true));  // not armed
    EXPECT_FALSE(c.enter(400, 300, 0, 0, true));
    EXPECT_TRUE(c.armed);
    const int32_t shortX = arr.trigX - arr.dx, shortY = arr.trigY - arr.dy;  // a line before
    EXPECT_FALSE(c.enter(shortX, shortY, arr.dx, arr.dy, true));
    EXPECT_FALSE(c.enter(arr.trigX, arr.trigY, -arr.dx, -arr.dy, true));  // away
    EXPECT_FALSE(c.enter(arr.trigX, arr.trigY, arr.dx, arr.dy, false));   // held
    EXPECT_FALSE(c.active);
    EXPECT_TRUE(c.enter(arr.trigX, arr.trigY, arr.dx, arr.dy, true));
    EXPECT_EQ(c.peerPosition(), arr.landing);
    EXPECT_TRUE(c.active);
    EXPECT_FALSE(c.armed);

    crossing held = c;
    const crossing::step tracked = held.move(arr.backDx, arr.backDy, false);
    EXPECT_EQ(tracked.home, std::nullopt);
    EXPECT_EQ(tracked.toPeer.Kind, kindPosition);
    const crossing::step back = c.move(arr.backDx, arr.backDy, true);
    EXPECT_EQ(back.toPeer, (Event{kindRelease}));
    EXPECT_EQ(back.home, arr.home);
  }
}

TEST(CrossingRecord, NeedsBothScreensAndASide) {
  const crossing rows[] = {
      {.local = {800, 600}, .remote = {640, 480}, .side = sideNone, .armed = true},
      {.local = {800, 99}, .remote = {640, 480}, .side = sideRight, .armed = true},
      {.local = {800, 600}, .remote = {}, .side = sideRight, .armed = true},
  };
  for (crossing c : rows) EXPECT_FALSE(c.enter(798, 300, 1, 0, true)) << c.side;
}

struct crossRig : engineFixture {
  std::shared_ptr<link> l;
  void place(int32_t side, screen remote = {640, 480}) { l = connect(side, remote); }
  bool cross(int32_t x, int32_t y, int32_t dx, int32_t dy) {
    return locked([&](engineAccess& a) { return a.cross(x, y, dx, dy); });
  }
  bool sendMove(int32_t dx, int32_t dy) { return locked([&](engineAccess& a) { return a.sendMove(dx, dy); }); }
  void arm() { EXPECT_FALSE(cross(400, 300, 1, 1)); }
  // Changes the crossing record in place.
  void setEdge(const std::function<void(crossing&)>& change) {
    engineAccess a(e);
    crossing c = a.edge();
    change(c);
    a.setEdge(c);
  }
  void fill() {
    while (l->put(Event{kindHeartbeat})) {
    }
  }
};
struct CrossTest : testing::Test, crossRig {};

TEST_F(CrossTest, WorkedExampleOverAndBackOnEverySide) {
  for (const auto& arr : arrangements) {
    SCOPED_TRACE(testing::Message() << "side " << arr.side);
    engineFixture f;
    auto l = f.connect(arr.side, {640, 480});
    f.locked([&](engineAccess& a) {
      EXPECT_FALSE(a.cross(400, 300, 0, 0));
      EXPECT_TRUE(a.cross(arr.trigX, arr.trigY, arr.dx, arr.dy));
    });
    EXPECT_THAT(engineFixture::drain(*l), ElementsAre(takeControl, arr.landing));
    EXPECT_TRUE(f.access().sending());
    EXPECT_TRUE(f.access().edge().active);
    EXPECT_FALSE(f.access().edge().armed);
    EXPECT_EQ(f.access().edge().x, arr.landing.A);
    EXPECT_EQ(f.access().edge().y, arr.landing.B);
    EXPECT_EQ(f.e.snapshot().mode, modeSending);

    EXPECT_TRUE(f.locked([&](engineAccess& a) { return a.sendMove(arr.backDx, arr.backDy); }));
    EXPECT_THAT(engineFixture::drain(*l), ElementsAre(release));
    EXPECT_THAT(f.emitted, ElementsAre(arr.home));
    EXPECT_FALSE(f.access().sending());
    EXPECT_FALSE(f.access().edge().active);
  }
}

TEST_F(CrossTest, EqualSizesCarryTheAlongPositionUnchanged) {
  place(sideRight, {800, 600});
  arm();
  EXPECT_TRUE(cross(799, 123, 3, 0));
  EXPECT_THAT(drain(*l), ElementsAre(takeControl, Event{kindPosition, 10, 123}));
  EXPECT_TRUE(sendMove(-10, 0));
  EXPECT_THAT(emitted, ElementsAre(Event{kindPosition, 789, 123}));
}

TEST_F(CrossTest, SlowApproachCrossesAtTheTriggerLineNotBefore) {
  for (const auto& arr : arrangements) {
    SCOPED_TRACE(testing::Message() << "side " << arr.side);
    engineFixture f;
    f.connect(arr.side, {640, 480});
    // From well inside, one pixel per step toward the peer.
    int32_t x = arr.dx ? (arr.dx > 0 ? 790 : 10) : 400;
    int32_t y = arr.dy ? (arr.dy > 0 ? 590 : 10) : 300;
    int steps = 0;
    while (!f.locked([&](engineAccess& a) { return a.cross(x, y, arr.dx, arr.dy); }) && steps++ < 20) {
      x += arr.dx;
      y += arr.dy;
    }
    EXPECT_EQ(x, arr.trigX);
    EXPECT_EQ(y, arr.trigY);
  }
}

TEST_F(CrossTest, NoCrossingWhenAConditionFails) {
  struct row {
    const char* name;
    std::function<void(crossRig&)> setup;
    int32_t x, y, dx, dy;
  };
  const row rows[] = {
      {"drag: a button held", [](crossRig& t) { t.e.capture({kindButton, 0, 1}); }, 799, 300, 5, 0},
      {"a key held", [](crossRig& t) { t.e.capture({kindKey, 65, 1}); }, 799, 300, 5, 0},
      {"peer holds a key here",
       [](crossRig& t) {
         t.deliver(takeControl);
         t.deliver({kindKey, 65, 1});
         t.arm();
       },
       799, 300, 5, 0},
      {"not armed since start", [](crossRig& t) { t.setEdge([](crossing& c) { c.armed = false; }); }, 799, 300, 5, 0},
      {"above this screen", nullptr, 799, -1, 5, 0},
      {"below this screen", nullptr, 799, 600, 5, 0},
      {"motion along the edge", nullptr, 799, 300, 0, 9},
      {"motion away", nullptr, 799, 300, -1, 0},
      {"short of the trigger line", nullptr, 797, 300, 5, 0},
      {"peer not placed", [](crossRig& t) { t.deliver(peerHeartbeat(0, {640, 480})); }, 799, 300, 5, 0},
      {"peer screen not valid", [](crossRig& t) { t.setEdge([](crossing& c) { c.remote = {99, 480}; }); }, 799, 300, 5, 0},
      {"local screen not valid", [](crossRig& t) { t.setEdge([](crossing& c) { c.local = {800, 32768}; }); }, 799, 300, 5, 0},
      {"already sending", [](crossRig& t) { t.e.action(false); }, 799, 300, 5, 0},
      {"no peer", [](crossRig& t) { t.locked([&](engineAccess& a) { a.drop(); }); }, 799, 300, 5, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    crossRig t;
    t.place(sideRight);
    t.arm();
    if (r.setup) r.setup(t);
    const bool wasSending = t.access().sending();
    EXPECT_FALSE(t.cross(r.x, r.y, r.dx, r.dy));
    EXPECT_EQ(t.access().sending(), wasSending);
    EXPECT_FALSE(t.access().edge().active);
  }
}

TEST_F(CrossTest, NoCrossingAfterReconnectUntilTheFirstValidHeartbeat) {
  place(sideRight);
  arm();
  locked([&](engineAccess& a) { a.drop(); });
  l = connect();
  arm();
  EXPECT_FALSE(cross(799, 300, 5, 0));
  deliver(peerHeartbeat(-1, {640, 480}));
  arm();
  EXPECT_TRUE(cross(799, 300, 5, 0));
}

TEST_F(CrossTest, ReturnLandsInsideTheArmingBandSoTheNextPushCrossesAgain) {
  place(sideRight);
  arm();
  ASSERT_TRUE(cross(799, 300, 1, 0));
  ASSERT_TRUE(sendMove(-15, 0));
  drain(*l);
  // At the trigger line without having been inside since the return: no.
  EXPECT_FALSE(cross(799, 300, 1, 0));
  const Event home = emitted.back();
  EXPECT_FALSE(cross(home.A, home.B, 0, 0));
  EXPECT_TRUE(access().edge().armed);
  EXPECT_TRUE(cross(799, 300, 1, 0));
}

TEST_F(CrossTest, CrossingWhileReceivingReleasesFirst) {
  place(sideRight);
  deliver(takeControl);
  deliver({kindPosition, 400, 300});  // the peer's motion arms this edge
  EXPECT_TRUE(access().edge().armed);
  emitted.clear();
  EXPECT_TRUE(cross(799, 300, 2, 0));
  EXPECT_THAT(emitted, ElementsAre(release));
  EXPECT_THAT(drain(*l), ElementsAre(takeControl, Event{kindPosition, 10, 240}));
  EXPECT_FALSE(access().receiving());
  EXPECT_TRUE(access().sending());
}

TEST_F(CrossTest, TrackedPointerStaysOnThePeersScreen) {
  place(sideRight);
  arm();
  ASSERT_TRUE(cross(799, 300, 1, 0));
  drain(*l);
  struct row {
    int32_t dx, dy;
    Event sent;
  };
  const row rows[] = {
      {10000, 0, {kindPosition, 639, 240}}, {0, 10000, {kindPosition, 639, 479}},
      {0, -32767, {kindPosition, 639, 0}},  {-638, 0, {kindPosition, 1, 0}},
      {0, 240, {kindPosition, 1, 240}},     {3, 0, {kindPosition, 4, 240}},
      {-3, 0, {kindPosition, 1, 240}},  // toward this screen, short of the edge
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(sendMove(r.dx, r.dy));
    EXPECT_THAT(drain(*l), ElementsAre(r.sent));
  }
  EXPECT_TRUE(access().sending());
  EXPECT_TRUE(sendMove(-1, 0));
  EXPECT_THAT(drain(*l), ElementsAre(release));
  EXPECT_FALSE(access().sending());
}

TEST_F(CrossTest, HeldKeyKeepsThePointerOnThePeer) {
  place(sideRight);
  arm();
  ASSERT_TRUE(cross(799, 300, 1, 0));
  EXPECT_TRUE(e.capture({kindButton, 0, 1}));
  drain(*l);
  EXPECT_TRUE(sendMove(-50, 0));
  EXPECT_THAT(drain(*l), ElementsAre(Event{kindPosition, 0, 240}));
  EXPECT_TRUE(access().sending());
  EXPECT_TRUE(e.capture({kindButton, 0, 0}));
  drain(*l);
  // On the shared edge, moving along it: still on the peer.
  EXPECT_TRUE(sendMove(0, 5));
  EXPECT_THAT(drain(*l), ElementsAre(Event{kindPosition, 0, 245}));
  EXPECT_TRUE(sendMove(-1, 0));
  EXPECT_FALSE(access().sending());
  EXPECT_THAT(emitted, ElementsAre(Event{kindPosition, 789, 306}));
}

TEST_F(CrossTest, MotionAfterF8IsRelative) {
  place(sideRight);
  e.action(false);
  drain(*l);
  EXPECT_TRUE(sendMove(-3, 5));
  EXPECT_THAT(drain(*l), ElementsAre(Event{kindMove, -3, 5}));
  // No return over the edge without a crossing in effect.
  EXPECT_TRUE(sendMove(-30000, 0));
  EXPECT_TRUE(access().sending());
}

TEST_F(CrossTest, FullQueueDuringTheCrossingDropsAndKeepsTheMotionHere) {
  for (size_t room : {size_t(0), size_t(1)}) {  // no room for either frame, or for the position
    SCOPED_TRACE(room);
    crossRig t;
    t.place(sideRight);
    t.arm();
    t.fill();
    Event ev;
    for (size_t i = 0; i < room; ++i) t.l->wait(timePoint{}, ev);
    EXPECT_FALSE(t.cross(799, 300, 1, 0));
    EXPECT_FALSE(t.access().sending());
    EXPECT_FALSE(t.access().edge().active);
    EXPECT_EQ(t.access().peer(), nullptr);
    EXPECT_TRUE(t.l->done());
    EXPECT_EQ(t.e.snapshot().status, statusDropped);
  }
}

TEST_F(CrossTest, FullQueueDuringTheReturnStillBringsThePointerHome) {
  place(sideRight);
  arm();
  ASSERT_TRUE(cross(799, 300, 1, 0));
  fill();
  EXPECT_TRUE(sendMove(-15, 0));
  EXPECT_THAT(emitted, ElementsAre(Event{kindPosition, 789, 300}));
  EXPECT_FALSE(access().sending());
  EXPECT_EQ(access().peer(), nullptr);
}

TEST_F(CrossTest, FullQueueWhileTrackingDrops) {
  place(sideRight);
  arm();
  ASSERT_TRUE(cross(799, 300, 1, 0));
  fill();
  EXPECT_FALSE(sendMove(5, 5));
  EXPECT_FALSE(access().sending());
  EXPECT_EQ(access().peer(), nullptr);
  EXPECT_THAT(emitted, IsEmpty());
  EXPECT_FALSE(sendMove(5, 5));  // nothing to send to
}

TEST_F(CrossTest, CapturedEventsFlushTrackedMotionFirst) {
  place(sideRight);
  arm();
  ASSERT_TRUE(cross(799, 300, 1, 0));
  drain(*l);
  locked([&](engineAccess& a) { a.hookMove(50, 0, false); });  // 30 px at the default speed
  EXPECT_TRUE(e.capture({kindWheel, 0, -120}));
  EXPECT_THAT(drain(*l), ElementsAre(Event{kindPosition, 40, 240}, Event{kindWheel, 0, -120}));
}

TEST_F(CrossTest, StoppingSendingEndsTheCrossing) {
  const std::pair<const char*, std::function<void(crossRig&)>> rows[] = {
      {"F8", [](crossRig& t) { t.e.capture({kindKey, 119, 1}); }},
      {"restore", [](crossRig& t) { t.e.action(true); }},
      {"peer stops us", [](crossRig& t) { t.deliver({kindStopSending}); }},
      {"peer takes over", [](crossRig& t) { t.deliver(takeControl); }},
      {"drop", [](crossRig& t) { t.locked([&](engineAccess& a) { a.drop(); }); }},
  };
  for (const auto& [name, stop] : rows) {
    SCOPED_TRACE(name);
    crossRig t;
    t.place(sideRight);
    t.arm();
    ASSERT_TRUE(t.cross(799, 300, 1, 0));
    stop(t);
    EXPECT_FALSE(t.access().sending());
    EXPECT_FALSE(t.access().edge().active);
    EXPECT_FALSE(t.access().edge().armed);
  }
}


// Every way out of the armed state, and out of a crossing, leaves the edge
// unarmed: a push over the edge straight afterwards must not cross back, and
// only a motion inside the band arms it again.
TEST_F(CrossTest, EveryWayOutDisarmsTheEdge) {
  const auto receiveInBand = [](crossRig& t) {
    t.deliver(takeControl);
    t.deliver({kindPosition, 400, 300});
  };
  const auto crossOver = [](crossRig& t) {
    t.arm();
    ASSERT_TRUE(t.cross(799, 300, 1, 0));
  };
  const auto sendByF8 = [](crossRig& t) {
    t.arm();
    t.e.action(false);
  };
  struct row {
    const char* name;
    std::function<void(crossRig&)> enter, leave;
    bool reconnect;  // the exit dropped the link
  };
  const row rows[] = {
      {"local: the peer takes over", [](crossRig& t) { t.arm(); }, [](crossRig& t) { t.deliver(takeControl); }, false},
      {"local: drop", [](crossRig& t) { t.arm(); }, [](crossRig& t) { t.access().drop(); }, true},
      {"F8 sending: toggled back", sendByF8, [](crossRig& t) { t.e.action(false); }, false},
      {"F8 sending: restore", sendByF8, [](crossRig& t) { t.e.action(true); }, false},
      {"F8 sending: the peer stops us", sendByF8, [](crossRig& t) { t.deliver(stopSending); }, false},
      {"F8 sending: the peer takes over", sendByF8, [](crossRig& t) { t.deliver(takeControl); }, false},
      {"F8 sending: drop", sendByF8, [](crossRig& t) { t.access().drop(); }, true},
      {"receiving: the peer's release", receiveInBand, [](crossRig& t) { t.deliver(release); }, false},
      {"receiving, armed by this mouse: the peer's release",
       [](crossRig& t) {
         t.deliver(takeControl);
         t.arm();
       },
       [](crossRig& t) { t.deliver(release); }, false},
      {"receiving: restore", receiveInBand, [](crossRig& t) { t.e.action(true); }, false},
      {"receiving: a second take-over", receiveInBand, [](crossRig& t) { t.deliver(takeControl); }, false},
      {"receiving: F8 there and back", receiveInBand,
       [](crossRig& t) {
         t.e.action(false);
         t.e.action(false);
       }, false},
      {"receiving: drop", receiveInBand, [](crossRig& t) { t.access().drop(); }, true},
      {"crossed: the return", crossOver, [](crossRig& t) { ASSERT_TRUE(t.sendMove(-15, 0)); }, false},
      {"crossed: F8", crossOver, [](crossRig& t) { t.e.action(false); }, false},
      {"crossed: restore", crossOver, [](crossRig& t) { t.e.action(true); }, false},
      {"crossed: the peer stops us", crossOver, [](crossRig& t) { t.deliver(stopSending); }, false},
      {"crossed: the peer takes over", crossOver, [](crossRig& t) { t.deliver(takeControl); }, false},
      {"crossed: drop", crossOver, [](crossRig& t) { t.access().drop(); }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    crossRig t;
    t.place(sideRight);
    r.enter(t);
    r.leave(t);
    ASSERT_NE(t.e.snapshot().mode, modeSending);
    if (r.reconnect) t.place(sideRight);
    EXPECT_FALSE(t.cross(799, 300, 1, 0)) << "crossed straight back";
    t.arm();
    EXPECT_TRUE(t.cross(799, 300, 1, 0)) << "no crossing even after arming";
  }
}

TEST_F(CrossTest, ADragInsideTheBandArmsForAfterTheButtonIsLetGo) {
  place(sideRight);
  EXPECT_FALSE(e.capture({kindButton, 0, 1}));
  EXPECT_FALSE(cross(400, 300, 1, 0));
  EXPECT_FALSE(cross(799, 300, 1, 0));  // dragging: the pointer stays here
  EXPECT_FALSE(e.capture({kindButton, 0, 0}));
  EXPECT_TRUE(cross(799, 300, 1, 0));
}

}  // namespace
}  // namespace quillmere
