// The platform-independent pointer motion pipeline: source selection,
// speed scaling, the 3 ms batching and the 40 ms source probe, as decisions
// on the pipeline's record that say what its owner does next (the engine
// holds the record under its lock, starts the timers and sends the batch);
// the timer service in timers.cpp, with its platform part in
// timers_posix.cpp and timers_windows.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/event.h"

namespace quillmere {

// One-shot timers. An action runs on a timer thread; it takes the engine lock
// itself and checks that its id is still the current one. `start` returns a
// fresh non-zero id (0 only when every slot is taken). `stop` never waits for
// an action already running, so it may be called under the engine lock.
using timerId = uint64_t;  // 0 means none
class timers {
 public:
  virtual ~timers() = default;
  virtual timerId start(std::chrono::microseconds after, std::function<void(timerId)> action) = 0;
  virtual void stop(timerId id) = 0;
  // Told, under the engine lock, when a link becomes current (true) and when
  // it ends (false): a system whose fine timing costs the whole machine is
  // asked for it only while the pipeline may need it. Most timers have
  // nothing to do.
  virtual void linkCurrent(bool) {}
};

// The program's timers: one thread, a fixed set of slots, no allocation when
// a timer starts with a small action. Destroying it discards pending timers
// and joins the thread (so never under a lock an action may wait for).
std::unique_ptr<timers> threadTimers();

// Reads the pointer's position on this screen; false when it cannot be read.
// Called under the engine lock, so it must answer at once.
using cursorReader = bool (*)(int32_t& x, int32_t& y);

enum class sourceMode : uint8_t { sourceAuto = 0, sourceRaw = 1, sourceCompat = 2 };
using enum sourceMode;

constexpr std::chrono::microseconds flushDelay{3000};
constexpr std::chrono::microseconds probeDelay{40000};

// A motion in whole pixels.
struct motion {
  int32_t dx = 0;
  int32_t dy = 0;
  bool operator==(const motion&) const = default;
};

// What a packet asks of the record's owner next: nothing, to add the motion
// to the batch (through scale), to end the probe in compatibility mode
// (takeProbe), or to start the probe's timer.
enum class pointerStep : uint8_t { stepNone, stepAdd, stepCompatibility, stepProbe };
using enum pointerStep;

// The pipeline's record while sending; the timer ids are the owner's.
struct pointerState {
  sourceMode mode = sourceAuto;
  int32_t fractionX = 0;
  int32_t fractionY = 0;
  int32_t dx = 0;
  int32_t dy = 0;
  timerId flush = 0;
  timerId probe = 0;
  int32_t probeX = 0;
  int32_t probeY = 0;

  // A raw-input packet. A relative motion chooses the raw source while the
  // choice is open; an absolute packet (tablets, remote desktops) moves
  // nothing but says relative deltas will not come. (This and the steps
  // below are inline: they run on every packet of the input path.)
  pointerStep raw(int32_t x, int32_t y, bool absolute) {
    if (mode == sourceCompat) return stepNone;
    if (absolute) return mode == sourceAuto ? stepCompatibility : stepNone;
    if ((x == 0 && y == 0) || !inDelta(x) || !inDelta(y)) return stepNone;
    if (mode == sourceAuto) {
      probeX = probeY = 0;
      mode = sourceRaw;
    }
    return stepAdd;
  }
  // A hook motion: added under the compatibility source (chosen at once
  // without raw input), summed while the choice is open, ignored under raw.
  pointerStep hook(int32_t x, int32_t y, bool rawAvailable);
  // Chooses the compatibility source: the motion summed while probing,
  // emptied.
  motion takeProbe() {
    mode = sourceCompat;
    return {std::exchange(probeX, 0), std::exchange(probeY, 0)};
  }
  // Scales a step by `speed` hundredths, keeping the remainders with their
  // signs: the whole pixels, or no motion when there are none or a step is
  // too large for a frame.
  motion scale(int32_t x, int32_t y, int32_t speed) {
    if ((x == 0 && y == 0) || !inDelta(x) || !inDelta(y)) return {};
    // Hundredths of a pixel; C++ division truncates toward zero and the
    // remainder keeps the dividend's sign, so both directions round alike.
    const int32_t sx = x * speed + fractionX;
    const int32_t sy = y * speed + fractionY;
    fractionX = sx % 100;
    fractionY = sy % 100;
    const motion m{sx / 100, sy / 100};
    if (!inDelta(m.dx) || !inDelta(m.dy)) return {};
    return m;
  }
  // Whether the batch can take `m` and still fit a frame.
  bool fits(motion m) const { return inDelta(int64_t(dx) + m.dx) && inDelta(int64_t(dy) + m.dy); }
  void add(motion m) { dx += m.dx; dy += m.dy; }
  motion take() { return {std::exchange(dx, 0), std::exchange(dy, 0)}; }  // the batch, emptied
};

constexpr int64_t defaultSpeed = 60;
constexpr int64_t minSpeed = 10;
constexpr int64_t maxSpeed = 200;
// The speed in force: the setting when in 10..200, else 60. Inline: every
// raw packet while sending scales by it.
inline int64_t speedValue(int64_t setting) {
  return setting >= minSpeed && setting <= maxSpeed ? setting : defaultSpeed;
}
// The setting after a speed step from `setting`, kept in 10..200.
int64_t steppedSpeed(int64_t setting, int step);
// The route label's text for a source and the raw-input registration.
const char* routeText(sourceMode mode, bool rawRegistered);

}  // namespace quillmere
