#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <thread>
#include <vector>

#include "core/engine.h"
#include "support/engine_fixture.h"

namespace quillmere {
namespace {

using test_support::engineAccess;

// ---- Pure helpers ----------------------------------------------------------

TEST(SpeedValue, OutsideTheRangeMeansTheDefault) {
  const struct {
    int64_t setting, speed;
  } cases[] = {
      {0, 60},   {5, 60},     {9, 60},    {10, 10},     {11, 11},   {60, 60}, {199, 199},
      {200, 200}, {201, 60},  {250, 60},  {-10, 60},    {int64_t(1) << 40, 60},
  };
  for (const auto& c : cases) EXPECT_EQ(speedValue(c.setting), c.speed) << c.setting;
}

TEST(RouteText, FollowsTheSourceAndTheRegistration) {
  const struct {
    sourceMode mode;
    bool registered;
    std::string_view text;
  } cases[] = {
      {sourceRaw, true, "原始位移"},      {sourceRaw, false, "原始位移"},
      {sourceAuto, true, "自动选择"},     {sourceAuto, false, "兼容模式"},
      {sourceCompat, true, "兼容模式"},   {sourceCompat, false, "兼容模式"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(routeText(c.mode, c.registered), c.text) << int(c.mode) << " " << c.registered;
}

// ---- The pipeline's record alone ----------------------------------------------

// Raw and hook packets on a fresh record: what each asks of the owner and
// the source it leaves.
TEST(PointerRecord, PacketsChooseTheSource) {
  enum packet { rawRelative, rawAbsolute, hookWithRaw, hookWithoutRaw };
  const struct {
    const char* name;
    sourceMode mode;
    timerId probe;
    packet what;
    int32_t dx, dy;
    pointerStep step;
    sourceMode after;
  } rows[] = {
      {"raw delta chooses raw", sourceAuto, 7, rawRelative, 3, -1, stepAdd, sourceRaw},
      {"raw delta under raw", sourceRaw, 0, rawRelative, 3, -1, stepAdd, sourceRaw},
      {"raw under compatibility", sourceCompat, 0, rawRelative, 3, -1, stepNone, sourceCompat},
      {"empty raw packet", sourceAuto, 0, rawRelative, 0, 0, stepNone, sourceAuto},
      {"oversized raw packet", sourceAuto, 0, rawRelative, 32768, 0, stepNone, sourceAuto},
      {"absolute while open", sourceAuto, 0, rawAbsolute, 3, 1, stepCompatibility, sourceAuto},
      {"absolute under raw", sourceRaw, 0, rawAbsolute, 3, 1, stepNone, sourceRaw},
      {"first hook move probes", sourceAuto, 0, hookWithRaw, 3, 1, stepProbe, sourceAuto},
      {"hook move while probing", sourceAuto, 7, hookWithRaw, 3, 1, stepNone, sourceAuto},
      {"hook without raw input", sourceAuto, 0, hookWithoutRaw, 3, 1, stepAdd, sourceCompat},
      {"hook under compatibility", sourceCompat, 0, hookWithRaw, 3, 1, stepAdd, sourceCompat},
      {"hook under raw", sourceRaw, 0, hookWithoutRaw, 3, 1, stepNone, sourceRaw},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pointerState p{.mode = r.mode, .probe = r.probe, .probeX = 5, .probeY = -5};
    const pointerStep step = r.what == rawRelative || r.what == rawAbsolute
                                 ? p.raw(r.dx, r.dy, r.what == rawAbsolute)
                                 : p.hook(r.dx, r.dy, r.what == hookWithRaw);
    EXPECT_EQ(step, r.step);
    EXPECT_EQ(p.mode, r.after);
    // Choosing raw forgets the probed motion; probing adds to it.
    const bool probing = r.after == sourceAuto && (r.what == hookWithRaw);
    EXPECT_EQ(p.probeX, r.mode == sourceAuto && r.after == sourceRaw ? 0 : probing ? 8 : 5);
  }
  pointerState p{.probeX = 4, .probeY = -2};
  EXPECT_EQ(p.takeProbe(), (motion{4, -2}));
  EXPECT_EQ(p.mode, sourceCompat);
  EXPECT_EQ(p.takeProbe(), motion{});
}

TEST(PointerRecord, ScalesWithSignedRemaindersAndBatchesWithinAFrame) {
  pointerState p;
  const struct {
    int32_t dx, dy, speed;
    motion want;  // none: {0, 0}
    int32_t fractionX, fractionY;
  } steps[] = {
      {1, -1, 60, {}, 60, -60},             // under a pixel: kept
      {1, -1, 60, motion{1, -1}, 20, -20},  // 120 hundredths: one pixel, 20 left
      {0, 0, 60, {}, 20, -20},
      {32768, 0, 60, {}, 20, -20},
      {-3, 3, 200, motion{-5, 5}, -80, 80},
      {30000, 1, 200, {}, 20, 80},  // 60000 pixels: more than a frame carries
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.dx << "," << s.dy << " at " << s.speed);
    EXPECT_EQ(p.scale(s.dx, s.dy, s.speed), s.want);
    EXPECT_EQ(p.fractionX, s.fractionX);
    EXPECT_EQ(p.fractionY, s.fractionY);
  }
  p.add({32000, -32000});
  EXPECT_TRUE(p.fits({767, -767}));
  EXPECT_FALSE(p.fits({768, 0}));
  EXPECT_FALSE(p.fits({0, -768}));
  EXPECT_EQ(p.take(), (motion{32000, -32000}));
  EXPECT_EQ(p.take(), motion{});
}

// ---- The Pipeline inside the engine ----------------------------------------

using namespace std::chrono_literals;

struct Pipeline : testing::Test, test_support::engineFixture {
  std::shared_ptr<link> peer;

  // Connected, control taken with F8's path (no edge crossing), link drained.
  void startSending(int64_t speed) {
    locked([&](engineAccess& a) { a.setSpeed(speed); });
    if (peer) e.dropIfCurrent(*peer);  // a table's earlier row
    peer = connect();
    e.action(false);
    ASSERT_TRUE(locked([&](engineAccess& a) { return a.sending(); }));
    ASSERT_EQ(drain(), (std::vector<Event>{{kindTakeControl, 0, 0}}));
  }
  void hook(int32_t dx, int32_t dy, bool rawAvailable = true) {
    locked([&](engineAccess& a) { a.hookMove(dx, dy, rawAvailable); });
  }
  pointerState state() {
    return locked([&](engineAccess& a) { return a.pointer(); });
  }
  bool flushNow() {
    return locked([&](engineAccess& a) { return a.flushPointer(); });
  }
};

std::vector<Event> moves(std::initializer_list<std::pair<int32_t, int32_t>> steps) {
  std::vector<Event> out;
  for (auto [x, y] : steps) out.push_back({kindMove, x, y});
  return out;
}

TEST_F(Pipeline, ScalesRawDeltasWithSignedRemainders) {
  struct step {
    int32_t dx, dy;      // raw delta
    int32_t sx, sy;      // pixels it adds to the pending motion
  };
  const struct {
    const char* name;
    int64_t speed;
    std::vector<step> steps;
    int32_t fractionX, fractionY;  // remainders left at the end
  } cases[] = {
      {"default speed, five +1", 60, {{1, 0, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}}, 0, 0},
      {"default speed, five -1", 60, {{-1, 0, 0, 0}, {-1, 0, -1, 0}, {-1, 0, 0, 0}, {-1, 0, -1, 0}, {-1, 0, -1, 0}}, 0, 0},
      {"vertical alike", 60, {{0, 1, 0, 0}, {0, 1, 0, 1}, {0, -1, 0, 0}, {0, -1, 0, -1}}, 0, 0},
      {"remainder -60 then +1 is exactly 0", 60, {{-1, -1, 0, 0}, {1, 1, 0, 0}}, 0, 0},
      {"stored 0 is 60", 0, {{1, 0, 0, 0}, {1, 0, 1, 0}}, 20, 0},
      {"stored 5 is 60", 5, {{1, 0, 0, 0}, {1, 0, 1, 0}}, 20, 0},
      {"stored 250 is 60", 250, {{1, 0, 0, 0}, {1, 0, 1, 0}}, 20, 0},
      {"slowest", 10, {{9, 0, 0, 0}, {1, 0, 1, 0}, {-5, 0, 0, 0}}, -50, 0},
      {"sign change crosses the remainder", 199, {{1, 0, 1, 0}, {-1, 0, -1, 0}}, 0, 0},
      {"200: 20000 scales to 40000 and is lost", 200, {{20000, 0, 0, 0}, {1, 0, 2, 0}}, 0, 0},
      {"32768 is refused before scaling", 150, {{1, 0, 1, 0}, {32768, 0, 0, 0}, {-32768, 0, 0, 0}, {1, 0, 2, 0}}, 0, 0},
      {"32768 on one axis refuses both", 100, {{5, 32768, 0, 0}, {5, -32767, 5, -32767}}, 0, 0},
      {"largest step passes", 100, {{32767, -32767, 32767, -32767}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSending(c.speed);
    locked([&](engineAccess& a) {
      pointerState p = a.pointer();
      p.mode = sourceRaw;
      a.setPointer(p);
    });
    for (const auto& s : c.steps) {
      e.rawMove(s.dx, s.dy, false);
      ASSERT_TRUE(flushNow());
      const auto sent = drain();
      EXPECT_EQ(sent, s.sx == 0 && s.sy == 0 ? moves({}) : moves({{s.sx, s.sy}}))
          << "after " << s.dx << ", " << s.dy;
    }
    EXPECT_EQ(state().fractionX, c.fractionX);
    EXPECT_EQ(state().fractionY, c.fractionY);
    e.action(true);  // back to local for the next case
    drain();
  }
}

TEST_F(Pipeline, NothingMovesWhileNotSending) {
  peer = connect();
  e.rawMove(5, 5, false);
  hook(5, 5);
  locked([&](engineAccess& a) { a.addDelta(5, 5); });
  EXPECT_EQ(state().dx, 0);
  EXPECT_EQ(state().probeX, 0);
  EXPECT_EQ(timer.pendingCount(), 0u);
  EXPECT_TRUE(flushNow());  // nothing pending is a success
  EXPECT_EQ(drain(), moves({}));
}

// Motion still pending when the peer ends sending is discarded: it neither
// follows later nor holds back the next take-over.
TEST_F(Pipeline, MotionPendingWhenThePeerEndsSendingIsDiscarded) {
  const struct {
    const char* name;
    Event frame;
  } cases[] = {{"the peer stops it", {kindStopSending, 0, 0}}, {"the peer takes control", {kindTakeControl, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSending(100);
    e.rawMove(7, 0, false);
    ASSERT_TRUE(deliver(c.frame));
    e.action(false);  // F8 at once, before the flush window would have closed
    EXPECT_TRUE(locked([](engineAccess& a) { return a.sending(); }));
    timer.advance(10ms);
    EXPECT_EQ(drain(), (std::vector<Event>{{kindTakeControl, 0, 0}}));
    e.action(true);
    drain();
  }
}

// ---- Source selection -----------------------------------------------------

TEST_F(Pipeline, ProbeRunsOutIntoCompatibilityAndSendsTheProbedMotion) {
  startSending(100);
  hook(3, 0);
  hook(0, -2);
  EXPECT_EQ(e.pointerSource(), sourceAuto);
  EXPECT_NE(state().probe, 0u);
  EXPECT_EQ(state().probeX, 3);
  EXPECT_EQ(state().dx, 0);  // probing collects unscaled, sends nothing
  timer.advance(39999us);
  EXPECT_EQ(e.pointerSource(), sourceAuto);
  EXPECT_EQ(drain(), moves({}));
  timer.advance(1us);
  EXPECT_EQ(e.pointerSource(), sourceCompat);
  EXPECT_EQ(state().probe, 0u);
  EXPECT_EQ(state().probeX, 0);
  timer.advance(flushDelay);
  EXPECT_EQ(drain(), moves({{3, -2}}));

  // Compatibility for the rest of the period: hook deltas drive, raw is ignored.
  e.rawMove(50, 0, false);
  hook(4, 0);
  timer.advance(flushDelay);
  EXPECT_EQ(drain(), moves({{4, 0}}));
}

TEST_F(Pipeline, RawDeltaWithinTheProbeWinsAndDropsTheProbedMotion) {
  startSending(100);
  hook(3, 0);
  timer.advance(10ms);
  e.rawMove(5, 1, false);
  EXPECT_EQ(e.pointerSource(), sourceRaw);
  EXPECT_EQ(state().probe, 0u);
  EXPECT_EQ(state().probeX, 0);
  timer.advance(100ms);  // the probe's deadline passes: nothing happens
  EXPECT_EQ(e.pointerSource(), sourceRaw);
  EXPECT_EQ(drain(), moves({{5, 1}}));

  // Raw for the rest of the period: hook moves add nothing.
  hook(9, 9);
  e.rawMove(-2, 0, false);
  timer.advance(flushDelay);
  EXPECT_EQ(drain(), moves({{-2, 0}}));
}

TEST_F(Pipeline, RawPacketsThatCarryNoMotion) {
  const struct {
    const char* name;
    int32_t dx, dy;
    bool absolute;
    sourceMode after;
    std::vector<Event> sent;  // the probed (3, 0) when compatibility took over
  } cases[] = {
      {"absolute ends the probe", 30000, 20000, true, sourceCompat, moves({{3, 0}})},
      {"zero delta is no evidence", 0, 0, false, sourceAuto, moves({})},
      {"oversized delta is no evidence", 40000, 0, false, sourceAuto, moves({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSending(100);
    hook(3, 0);
    e.rawMove(c.dx, c.dy, c.absolute);
    EXPECT_EQ(e.pointerSource(), c.after);
    timer.advance(flushDelay);
    EXPECT_EQ(drain(), c.sent);
    e.action(true);
    drain();
  }
}

TEST_F(Pipeline, AbsolutePacketsNeverMoveARawSource) {
  startSending(100);
  e.rawMove(2, 0, false);
  e.rawMove(500, 500, true);
  EXPECT_EQ(e.pointerSource(), sourceRaw);
  timer.advance(flushDelay);
  EXPECT_EQ(drain(), moves({{2, 0}}));
}

TEST_F(Pipeline, WithoutRawInputTheFirstHookMoveChoosesCompatibility) {
  startSending(100);
  hook(3, 0, false);
  EXPECT_EQ(e.pointerSource(), sourceCompat);
  EXPECT_EQ(state().probe, 0u);
  timer.advance(flushDelay);
  EXPECT_EQ(drain(), moves({{3, 0}}));
}

TEST_F(Pipeline, KeyWhileProbingSendsTheProbedMotionFirst) {
  startSending(100);
  hook(3, 0);
  timer.advance(10ms);
  EXPECT_TRUE(e.capture({kindKey, 0x41, 1}));
  EXPECT_EQ(e.pointerSource(), sourceCompat);
  EXPECT_EQ(drain(), (std::vector<Event>{{kindMove, 3, 0}, {kindKey, 0x41, 1}}));
  timer.advance(100ms);  // neither the probe nor a flush fires later
  EXPECT_EQ(drain(), moves({}));
}

TEST_F(Pipeline, StoppingSendingResetsEverything) {
  startSending(100);
  hook(3, 0);
  locked([&](engineAccess& a) {
    pointerState p = a.pointer();
    p.fractionX = 40;
    a.setPointer(p);
  });
  deliver({kindStopSending, 0, 0});
  EXPECT_FALSE(locked([&](engineAccess& a) { return a.sending(); }));
  const pointerState s = state();
  EXPECT_EQ(s.mode, sourceAuto);
  EXPECT_EQ(s.fractionX, 0);
  EXPECT_EQ(s.probeX, 0);
  EXPECT_EQ(s.probe, 0u);
  EXPECT_EQ(timer.pendingCount(), 0u);

  // The next period decides its source anew.
  e.action(false);
  ASSERT_EQ(drain(), (std::vector<Event>{{kindTakeControl, 0, 0}}));
  e.rawMove(1, 0, false);
  EXPECT_EQ(e.pointerSource(), sourceRaw);
  timer.advance(100ms);
  EXPECT_EQ(drain(), moves({{1, 0}}));
}

// ---- Batching ---------------------------------------------------------------

TEST_F(Pipeline, OneMoveEventPerThreeMillisecondWindow) {
  startSending(100);
  e.rawMove(1, 0, false);  // opens the window
  timer.advance(1ms);
  e.rawMove(2, -1, false);
  timer.advance(1ms);
  e.rawMove(3, 0, false);
  EXPECT_EQ(timer.pendingCount(), 1u);
  timer.advance(999us);
  EXPECT_EQ(drain(), moves({}));
  timer.advance(1us);
  EXPECT_EQ(drain(), moves({{6, -1}}));
  timer.advance(500us);
  e.rawMove(0, 4, false);  // a new window opens with the next delta
  timer.advance(2999us);
  EXPECT_EQ(drain(), moves({}));
  timer.advance(1us);
  EXPECT_EQ(drain(), moves({{0, 4}}));
  EXPECT_EQ(timer.pendingCount(), 0u);
}

TEST_F(Pipeline, FullPendingSumIsSentBeforeItOverflows) {
  const struct {
    const char* name;
    int32_t first, second;
    bool vertical;
  } cases[] = {
      {"right", 32000, 1000, false},
      {"left", -32000, -1000, false},
      {"down", 32000, 1000, true},
      {"up", -32000, -1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSending(100);
    auto raw = [&](int32_t v) { c.vertical ? e.rawMove(0, v, false) : e.rawMove(v, 0, false); };
    auto move = [&](int32_t v) { return c.vertical ? moves({{0, v}}) : moves({{v, 0}}); };
    raw(c.first);
    const timerId firstWindow = state().flush;
    raw(c.second);
    EXPECT_EQ(drain(), move(c.first));  // at once, not at the window's end
    EXPECT_NE(state().flush, firstWindow);
    EXPECT_FALSE(timer.pending(firstWindow));
    timer.advance(flushDelay);
    EXPECT_EQ(drain(), move(c.second));
    e.action(true);
    drain();
  }
}

TEST_F(Pipeline, FullOutQueueDropsTheLinkAndLosesTheMotion) {
  startSending(100);
  while (peer->put({kindHeartbeat, 0, 0})) {
  }
  e.rawMove(32000, 0, false);
  e.rawMove(1000, 0, false);  // the flush finds the queue full
  EXPECT_FALSE(locked([&](engineAccess& a) { return a.sending() || a.peer() != nullptr; }));
  EXPECT_EQ(state().dx, 0);
  EXPECT_EQ(timer.pendingCount(), 0u);
}

TEST_F(Pipeline, OverflowFlushThatBringsThePointerHomeKeepsNoLeftover) {
  // Peer to the right; cross at the right edge, then push far left so the
  // forced flush returns control mid-step.
  locked([&](engineAccess& a) { a.setSpeed(100); });
  peer = connect(sideRight, {640, 480});
  locked([&](engineAccess& a) {
    a.cross(400, 300, 1, 0);
    ASSERT_TRUE(a.cross(799, 300, 1, 0));
  });
  drain();
  e.rawMove(-32000, 0, false);
  e.rawMove(-1000, 0, false);
  EXPECT_EQ(drain(), (std::vector<Event>{{kindRelease, 0, 0}}));
  EXPECT_EQ(emitted.back(), (Event{kindPosition, 789, 300}));
  EXPECT_FALSE(locked([&](engineAccess& a) { return a.sending(); }));
  EXPECT_EQ(state().dx, 0);
  EXPECT_EQ(timer.pendingCount(), 0u);
}

// ---- The shell's motion entries --------------------------------------------

// The pointer position the shell reads; none: the read fails.
std::optional<std::pair<int32_t, int32_t>> cursorAt;
bool readCursor(int32_t& x, int32_t& y) {
  if (!cursorAt) return false;
  std::tie(x, y) = *cursorAt;
  return true;
}

// The mouse hook's and raw input's calls as the Windows shell makes them,
// from each state: whether the hook swallows the move, and what reaches
// the peer. The peer's screen is to the right of this 800 x 600 one, and
// the edge is armed.
TEST(MotionEntries, SwallowAndSendByStateSourceAndRegistration) {
  enum start { local, receiving, sendingAuto, sendingRaw, sendingCompat };
  using at = std::optional<std::pair<int32_t, int32_t>>;
  struct row {
    const char* name;
    start from;
    bool raw;         // rawMotion with the delta (a, b); else hookMotion to the point (a, b)
    bool registered;  // raw input registered, for the hook
    at cursor;
    int32_t a, b;
    bool swallowed;   // the hook's verdict
    std::vector<Event> frames;
    controlMode mode;
    sourceMode source;
  };
  const std::vector<Event> crossing = {{kindTakeControl, 0, 0}, {kindPosition, 10, 240}};
  const row rows[] = {
      {"hook over the edge crosses and is swallowed", local, false, true, at{{798, 300}}, 799, 300, true,
       crossing, modeSending, sourceAuto},
      {"hook inside the screen passes", local, false, true, at{{499, 300}}, 500, 300, false, {}, modeLocal,
       sourceAuto},
      {"hook without the pointer position passes", local, false, true, at{}, 799, 300, false, {}, modeLocal,
       sourceAuto},
      {"raw over the edge crosses", local, true, true, at{{799, 300}}, 1, 0, false, crossing, modeSending,
       sourceAuto},
      {"raw without the pointer position stays", local, true, true, at{}, 1, 0, false, {}, modeLocal,
       sourceAuto},
      {"raw over the edge while receiving stays", receiving, true, true, at{{799, 300}}, 1, 0, false, {},
       modeReceiving, sourceAuto},
      {"hook over the edge while receiving crosses", receiving, false, true, at{{798, 300}}, 799, 300, true,
       crossing, modeSending, sourceAuto},
      {"automatic, registered: the probe holds the move", sendingAuto, false, true, at{{400, 300}}, 403, 300,
       true, {}, modeSending, sourceAuto},
      {"automatic, not registered: compatibility at once", sendingAuto, false, false, at{{400, 300}}, 403,
       300, true, {{kindMove, 3, 0}}, modeSending, sourceCompat},
      {"automatic without the pointer position", sendingAuto, false, true, at{}, 403, 300, true, {},
       modeSending, sourceAuto},
      {"raw source: the hook move is swallowed and adds nothing", sendingRaw, false, true, at{{400, 300}},
       403, 300, true, {}, modeSending, sourceRaw},
      {"compatibility: the hook move goes out", sendingCompat, false, true, at{{400, 300}}, 403, 300, true,
       {{kindMove, 3, 0}}, modeSending, sourceCompat},
      {"automatic: a raw delta chooses raw", sendingAuto, true, true, at{{400, 300}}, 5, 1, false,
       {{kindMove, 5, 1}}, modeSending, sourceRaw},
      {"compatibility: a raw delta is ignored", sendingCompat, true, true, at{{400, 300}}, 5, 1, false, {},
       modeSending, sourceCompat},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test_support::engineFixture f;
    f.locked([](engineAccess& a) { a.setSpeed(100); });
    f.connect(sideRight, {640, 480});
    cursorAt = at{{400, 300}};
    EXPECT_FALSE(f.e.hookMotion(400, 300, readCursor, true));  // inside the arming band
    if (r.from == receiving) {
      f.deliver({kindTakeControl});
      f.deliver({kindPosition, 400, 300});
    }
    if (r.from >= sendingAuto) f.e.action(false);
    if (r.from == sendingRaw) f.e.rawMove(1, 0, false);
    if (r.from == sendingCompat) f.e.rawMove(0, 0, true);
    f.timer.advance(flushDelay);
    f.drain();

    cursorAt = r.cursor;
    if (r.raw)
      f.e.rawMotion(r.a, r.b, false, readCursor);
    else
      EXPECT_EQ(f.e.hookMotion(r.a, r.b, readCursor, r.registered), r.swallowed);
    f.timer.advance(flushDelay);
    EXPECT_EQ(f.drain(), r.frames);
    EXPECT_EQ(f.e.snapshot().mode, r.mode);
    EXPECT_EQ(f.e.pointerSource(), r.source);
  }
}

// ---- Timer actions that lost their place ----------------------------------

TEST_F(Pipeline, StaleFlushActionDoesNothing) {
  startSending(100);
  e.rawMove(5, 0, false);
  const timerId stale = state().flush;
  ASSERT_TRUE(flushNow());
  EXPECT_EQ(drain(), moves({{5, 0}}));
  e.rawMove(7, 0, false);
  const timerId current = state().flush;
  ASSERT_NE(current, stale);
  timer.action(stale)(stale);
  EXPECT_EQ(state().dx, 7);
  EXPECT_EQ(state().flush, current);
  EXPECT_EQ(drain(), moves({}));
}

TEST_F(Pipeline, StaleProbeActionDoesNothing) {
  const struct {
    const char* name;
    std::function<void(Pipeline&)> overtake;
    sourceMode after;
  } cases[] = {
      {"raw delta took over", [](Pipeline& p) { p.e.rawMove(1, 0, false); }, sourceRaw},
      {"sending stopped", [](Pipeline& p) { p.deliver({kindStopSending, 0, 0}); }, sourceAuto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startSending(100);
    hook(3, 0);
    const timerId stale = state().probe;
    c.overtake(*this);
    timer.action(stale)(stale);
    EXPECT_EQ(e.pointerSource(), c.after);
    EXPECT_EQ(state().probeX, 0);
    e.action(true);  // local again either way
    drain();
  }
}

// ---- Speed --------------------------------------------------------------------

TEST_F(Pipeline, ChangeSpeedSavesTheClampedStep) {
  const struct {
    int64_t stored;
    int step;
    int64_t saved;
  } cases[] = {
      {250, +10, 70}, {0, +10, 70},   {60, -10, 50},  {190, +10, 200},
      {200, +10, 200}, {10, -10, 10}, {20, -10, 10},  {201, -10, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    locked([&](engineAccess& a) {
      a.setSettings(Config{.Layout = 2, .Host = "192.168.1.20", .Secret = "123456", .Swap = true,
                     .PointerSpeed = c.stored});
      pointerState p = a.pointer();
      p.fractionX = 40;
      p.fractionY = -30;
      a.setPointer(p);
    });
    saves.clear();
    auto speed = e.changeSpeed(c.step);
    ASSERT_TRUE(speed.has_value());
    EXPECT_EQ(*speed, c.saved);
    Config expected = locked([&](engineAccess& a) { return a.settings(); });
    EXPECT_EQ(expected.PointerSpeed, c.saved);
    ASSERT_EQ(saves.size(), 1u);  // saved even when the value stayed
    EXPECT_EQ(saves[0], expected);
    EXPECT_EQ(saves[0].Host, "192.168.1.20");
    EXPECT_EQ(state().fractionX, 0);
    EXPECT_EQ(state().fractionY, 0);
  }
}

TEST_F(Pipeline, ChangeSpeedSaveFailureChangesNothing) {
  locked([&](engineAccess& a) {
    a.setSpeed(60);
    pointerState p = a.pointer();
    p.fractionX = 40;
    a.setPointer(p);
  });
  saveResult = fail("disk full");
  auto speed = e.changeSpeed(+10);
  ASSERT_FALSE(speed.has_value());
  EXPECT_EQ(speed.error().text, "disk full");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].PointerSpeed, 70);
  EXPECT_EQ(locked([&](engineAccess& a) { return a.settings().PointerSpeed; }), 60);
  EXPECT_EQ(state().fractionX, 40);
}

TEST_F(Pipeline, NewSpeedScalesTheNextDelta) {
  startSending(60);
  ASSERT_TRUE(e.changeSpeed(+10).has_value());
  e.rawMove(10, 0, false);
  timer.advance(flushDelay);
  EXPECT_EQ(drain(), moves({{7, 0}}));
}

// ---- The timer service ---------------------------------------------------

// Waits on real time only for a timer thread to make progress; the margin is
// wide so a loaded or instrumented run never trips it.
constexpr auto patience = std::chrono::seconds(20);

// Test state a timer action touches is declared before the service in each
// test, so the service's thread is joined before that state goes away.
struct signal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  void raise() {
    { std::lock_guard lock(mu); raised = true; }
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, patience, [&] { return raised; });
  }
};

// Occupies the timer thread until released, so the tests decide what is due
// when it looks next.
struct blocker {
  signal entered, release;
  void hold(timers& t) {
    t.start(std::chrono::microseconds(0), [this](timerId) {
      entered.raise();
      release.wait();
    });
    ASSERT_TRUE(entered.wait());
  }
};

TEST(ThreadTimers, FiresWithItsOwnFreshId) {
  std::mutex mu;
  std::vector<timerId> fired;
  signal done;
  auto t = threadTimers();
  const timerId a = t->start(std::chrono::microseconds(3000), [&](timerId id) {
    std::lock_guard lock(mu);
    fired.push_back(id);
  });
  const timerId b = t->start(std::chrono::microseconds(3000), [&](timerId id) {
    // An action may start the next timer itself.
    t->start(std::chrono::microseconds(1), [&](timerId) { done.raise(); });
    std::lock_guard lock(mu);
    fired.push_back(id);
  });
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  ASSERT_TRUE(done.wait());
  std::lock_guard lock(mu);
  EXPECT_EQ(fired.size(), 2u);
  EXPECT_NE(std::find(fired.begin(), fired.end(), a), fired.end());
  EXPECT_NE(std::find(fired.begin(), fired.end(), b), fired.end());
}

TEST(ThreadTimers, RunsInOrderOfDueTimeAndStopPreventsAFire) {
  blocker busy;
  std::vector<int> order;  // written only on the timer thread until `done`
  signal done;
  auto t = threadTimers();
  busy.hold(*t);
  t->start(std::chrono::microseconds(3000), [&](timerId) { order.push_back(3); });
  const timerId stopped = t->start(std::chrono::microseconds(500), [&](timerId) { order.push_back(-1); });
  t->start(std::chrono::microseconds(1000), [&](timerId) { order.push_back(1); });
  t->start(std::chrono::microseconds(2000), [&](timerId) { order.push_back(2); });
  t->start(std::chrono::microseconds(4000), [&](timerId) { done.raise(); });
  t->stop(stopped);
  t->stop(stopped);  // twice is harmless
  t->stop(0);        // "none" is harmless
  busy.release.raise();
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadTimers, StopUnderACallersLockNeverWaitsForABlockedAction) {
  std::mutex engineLock;
  signal entered, finished;
  std::atomic<bool> ran{false};
  auto t = threadTimers();
  std::unique_lock held(engineLock);
  const timerId id = t->start(std::chrono::microseconds(1), [&](timerId) {
    entered.raise();
    std::lock_guard lock(engineLock);  // blocks: the test thread holds it
    ran = true;
    finished.raise();
  });
  ASSERT_TRUE(entered.wait());
  // The action is waiting for our lock; neither stopping it nor starting and
  // stopping another may wait for it.
  t->stop(id);
  const timerId other = t->start(std::chrono::microseconds(1000), [&](timerId) { ran = false; });
  t->stop(other);
  held.unlock();
  ASSERT_TRUE(finished.wait());
  EXPECT_TRUE(ran);
}

TEST(ThreadTimers, DriveTheEnginesFlushFromTheirOwnThread) {
  // The program's arrangement: deltas under the engine lock on one thread,
  // the 3 ms flushes taking the same lock on the timer thread.
  auto t = threadTimers();
  Config settings;
  settings.PointerSpeed = 100;
  engine e(engineDeps{
      .emit = [](const Event&) {},
      .save = [](const Config&) -> result<> { return {}; },
      .timer = *t,
      .closeLater = [](std::shared_ptr<link>) {},
  }, settings);
  auto peer = std::make_shared<link>([] {});
  e.enable(true);
  ASSERT_TRUE(e.accept(peer, settings));
  e.action(false);  // the take-over, which the reading below skips
  Event taken;
  ASSERT_EQ(peer->wait(timePoint{}, taken), link::wake::event);
  ASSERT_EQ(taken, Event{kindTakeControl});
  constexpr int deltas = 2000;
  std::thread mouse([&] {
    for (int i = 0; i < deltas; ++i) {
      e.rawMove(1, -1, false);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  int64_t sumX = 0, sumY = 0;
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (sumX < deltas && std::chrono::steady_clock::now() < giveUp) {
    Event ev;
    if (peer->wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(100), ev) != link::wake::event)
      continue;
    EXPECT_EQ(ev.Kind, kindMove);
    sumX += ev.A;
    sumY += ev.B;
  }
  mouse.join();
  EXPECT_EQ(sumX, deltas);
  EXPECT_EQ(sumY, -deltas);
  {
    engineAccess a(e);
    a.resetPointer();
  }
  t.reset();  // joins: an action that was already under way ends before the engine does
}

TEST(ThreadTimers, DestroyingDiscardsPendingActions) {
  bool ran = false;
  {
    auto t = threadTimers();
    t->start(std::chrono::hours(1), [&](timerId) { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(ThreadTimers, SlotsFreedByStopAreReused) {
  auto t = threadTimers();
  std::vector<timerId> ids;
  for (timerId id; ids.size() < 1000 && (id = t->start(std::chrono::hours(1), [](timerId) {})) != 0;)
    ids.push_back(id);
  ASSERT_LT(ids.size(), 1000u);  // room runs out: start answers "none"
  ASSERT_GE(ids.size(), 2u);  // flush and probe at the least
  t->stop(ids.front());
  const timerId again = t->start(std::chrono::hours(1), [](timerId) {});
  EXPECT_NE(again, 0u);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), again), ids.end());  // never an old id
}


// The probe runs from the first hook move of the period: a mouse that keeps
// moving without raw deltas (remote desktops, tablets) must still move the
// peer's pointer 40 ms in, not wait for a pause in the motion.
TEST_F(Pipeline, ContinuousHookMotionSettlesFortyMillisecondsAfterTheFirstMove) {
  startSending(100);
  for (int i = 0; i < 4; ++i) {  // at 0, 10, 20 and 30 ms
    hook(2, 1);
    timer.advance(10ms - (i == 3 ? 1us : 0us));
  }
  EXPECT_EQ(e.pointerSource(), sourceAuto);
  timer.advance(1us);  // 40 ms after the first move
  EXPECT_EQ(e.pointerSource(), sourceCompat);
  timer.advance(flushDelay);
  EXPECT_EQ(drain(), moves({{8, 4}}));
  for (int i = 0; i < 10; ++i) {  // the motion goes on and keeps arriving
    hook(3, 0);
    timer.advance(10ms);
    EXPECT_EQ(drain(), moves({{3, 0}}));
  }
}

}  // namespace
}  // namespace quillmere
