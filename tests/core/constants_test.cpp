// The program's published constants at their shipped values, in one table.
// The peer and the user's timings depend on each of them; the tests of the
// behaviour that uses them mostly take them by name, so a changed value would
// pass those. Constants private to their unit are read through the one
// operation that shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "core/engine.h"
#include "base/event.h"
#include "core/injection.h"
#include "core/link.h"
#include "core/connection_manager.h"
#include "edge/edge.h"
#include "pointer/pointer.h"

namespace quillmere {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Pairing failures in a row before the lock-out starts.
int64_t failuresBeforeLockOut() {
  retryLimit limit;
  const timePoint now = timePoint{} + std::chrono::hours(1);
  int64_t n = 0;
  while (!limit.blocked(now) && n < 100) {
    limit.failed(now, milliseconds(60000));
    ++n;
  }
  return n;
}

// The lowest and the highest speed setting that is taken as it is.
int64_t speedBound(bool highest) {
  int64_t found = -1;
  for (int64_t s = 1; s <= 1000; ++s)
    if (speedValue(s) == s && (highest || found < 0)) found = s;
  return found;
}

int64_t ms(milliseconds d) { return d.count(); }
int64_t us(microseconds d) { return d.count(); }

TEST(Constants, HoldTheirShippedValues) {
  const linkTiming shipped;
  const struct {
    const char* name;
    int64_t value, want;
  } rows[] = {
      // The link.
      {"peer port", peerPort, 47829},
      {"dialled port", shipped.port, 47829},
      {"pause between passes, ms", ms(shipped.pause), 1500},
      {"dial limit, ms", ms(shipped.dialLimit), 2000},
      {"heartbeat period, ms", ms(shipped.heartbeatPeriod), 350},
      {"write limit per frame, ms", ms(shipped.writeLimit), 1200},
      {"read limit per frame, ms", ms(shipped.readLimit), 1800},
      {"pairing limit, ms", ms(shipped.pairingLimit), 4000},
      {"lock-out and wait after a pairing failure, ms", ms(shipped.lockout), 60000},
      {"pairing failures that start the lock-out", failuresBeforeLockOut(), 5},
      {"room in the out queue", int64_t(link::room), 2048},
      {"room in the injection queue", int64_t(injectionRoom), 4096},
      {"longest wait in the injection queue for a press or a move, ms", ms(injectionStale), 1800},
      {"longest wait at exit for the peer's releases to go out, ms", ms(exitSendLimit), 200},
      // The frame.
      {"frame length", int64_t(frameSize), 9},
      {"largest motion or wheel step", maxDelta, 32767},
      {"kindHeartbeat", int64_t(kindHeartbeat), 0},
      {"kindTakeControl", int64_t(kindTakeControl), 1},
      {"kindRelease", int64_t(kindRelease), 2},
      {"kindKey", int64_t(kindKey), 3},
      {"kindMove", int64_t(kindMove), 4},
      {"kindButton", int64_t(kindButton), 5},
      {"kindWheel", int64_t(kindWheel), 6},
      {"kindStopSending", int64_t(kindStopSending), 7},
      {"kindPosition", int64_t(kindPosition), 8},
      // Screens and the edge.
      {"heartbeat magic", heartbeatMagic, 0x514D0001},
      {"side code right", sideRight, 1},
      {"side code left", sideLeft, -1},
      {"side code below", sideBelow, 2},
      {"side code above", sideAbove, -2},
      {"arming margin", armingMargin, 5},
      {"landing depth", landing(sideRight, 640), 10},
      // The pointer Pipeline.
      {"flush window, us", us(flushDelay), 3000},
      {"source probe, us", us(probeDelay), 40000},
      {"sourceAuto", int64_t(sourceAuto), 0},
      {"sourceRaw", int64_t(sourceRaw), 1},
      {"sourceCompat", int64_t(sourceCompat), 2},
      {"default speed", speedValue(0), 60},
      {"slowest speed", speedBound(false), 10},
      {"fastest speed", speedBound(true), 200},
  };
  for (const auto& r : rows) EXPECT_EQ(r.value, r.want) << r.name;
}

}  // namespace
}  // namespace quillmere
