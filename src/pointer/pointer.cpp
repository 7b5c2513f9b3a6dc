#include <algorithm>
#include <limits>

#include "core/engine.h"

namespace quillmere {

namespace {

constexpr int64_t defaultSpeed = 60;
constexpr int64_t minSpeed = 10;
constexpr int64_t maxSpeed = 200;

// Stops a pending one-shot and forgets its id.
void stopTimer(timers* t, timerId& id) {
  if (id != 0) t->stop(id);
  id = 0;
}

// Probe sums saturate instead of overflowing; an out-of-range sum is then
// refused by addDelta like any oversized step.
int32_t addClamped(int32_t a, int32_t b) {
  return int32_t(std::clamp<int64_t>(int64_t(a) + b, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

}  // namespace

int64_t speedValue(int64_t setting) {
  return setting >= minSpeed && setting <= maxSpeed ? setting : defaultSpeed;
}

const char* routeText(sourceMode mode, bool rawRegistered) {
  if (mode == sourceRaw) return "原始位移";
  if (rawRegistered && mode != sourceCompat) return "自动选择";
  return "兼容模式";
}

void engine::rawMove(int32_t dx, int32_t dy, bool absolute) {
  mutexLock lock(mu_);
  if (!sending_ || pointer_.mode == sourceCompat) return;
  if (absolute) {
    // Absolute packets (tablets, remote desktops) never move anything, but
    // they do tell us relative raw deltas will not come.
    if (pointer_.mode == sourceAuto) useCompatibility();
    return;
  }
  if ((dx == 0 && dy == 0) || !inDelta(dx) || !inDelta(dy)) return;
  if (pointer_.mode == sourceAuto) {
    stopTimer(deps_.timer, pointer_.probe);
    pointer_.probeX = pointer_.probeY = 0;
    pointer_.mode = sourceRaw;
  }
  addDelta(dx, dy);
}

void engine::rawMotion(int32_t dx, int32_t dy, bool absolute, cursorReader cursor) {
  if (!absolute && (dx != 0 || dy != 0)) {
    mutexLock lock(mu_);
    if (!sending_) {
      int32_t x = 0, y = 0;
      if (cursor(x, y) && !receiving_) cross(x, y, dx, dy);
      return;
    }
  }
  rawMove(dx, dy, absolute);
}

bool engine::hookMotion(int32_t x, int32_t y, cursorReader cursor, bool rawRegistered) {
  mutexLock lock(mu_);
  int32_t atX = 0, atY = 0;
  if (sending_) {
    // Every move is swallowed while sending, so the pointer stays put and
    // the hook point minus its position is the motion since the last one.
    if (pointer_.mode == sourceRaw) return true;
    if (cursor(atX, atY)) hookMove(x - atX, y - atY, rawRegistered);
    return true;
  }
  if (!cursor(atX, atY)) return false;
  return cross(x, y, x - atX, y - atY);
}

void engine::hookMove(int32_t dx, int32_t dy, bool rawAvailable) {
  if (!sending_ || pointer_.mode == sourceRaw) return;
  if (!rawAvailable) pointer_.mode = sourceCompat;
  if (pointer_.mode == sourceCompat) {
    addDelta(dx, dy);
    return;
  }
  pointer_.probeX = addClamped(pointer_.probeX, dx);
  pointer_.probeY = addClamped(pointer_.probeY, dy);
  if (pointer_.probe != 0) return;
  pointer_.probe = deps_.timer->start(probeDelay, [this](timerId id) {
    mutexLock lock(mu_);
    if (pointer_.probe != id) return;
    pointer_.probe = 0;
    useCompatibility();
  });
}

void engine::useCompatibility() {
  stopTimer(deps_.timer, pointer_.probe);
  pointer_.mode = sourceCompat;
  // Cleared before adding: addDelta may flush, and a flush that hands control
  // back resets the whole record.
  const int32_t x = pointer_.probeX, y = pointer_.probeY;
  pointer_.probeX = pointer_.probeY = 0;
  addDelta(x, y);
}

void engine::addDelta(int32_t dx, int32_t dy) {
  if (!sending_ || (dx == 0 && dy == 0) || !inDelta(dx) || !inDelta(dy)) return;
  const auto s = int32_t(speedValue(cfg_.PointerSpeed));
  // Hundredths of a pixel; C++ division truncates toward zero and the
  // remainder keeps the dividend's sign, so both directions round alike.
  const int32_t x = dx * s + pointer_.fractionX;
  const int32_t y = dy * s + pointer_.fractionY;
  pointer_.fractionX = x % 100;
  pointer_.fractionY = y % 100;
  const int32_t qx = x / 100, qy = y / 100;
  if (qx == 0 && qy == 0) return;
  if (!inDelta(qx) || !inDelta(qy)) return;
  if (!inDelta(int64_t(pointer_.dx) + qx) || !inDelta(int64_t(pointer_.dy) + qy)) {
    // A flush that hands control back ends sending; what is left of this
    // step then belongs to no one and is dropped.
    if (!flushPointer() || !sending_) return;
  }
  pointer_.dx += qx;
  pointer_.dy += qy;
  if (pointer_.flush != 0) return;
  pointer_.flush = deps_.timer->start(flushDelay, [this](timerId id) {
    mutexLock lock(mu_);
    if (pointer_.flush != id) return;
    pointer_.flush = 0;
    flushPointer();
  });
}

bool engine::flushPointer() {
  stopTimer(deps_.timer, pointer_.flush);
  const int32_t x = pointer_.dx, y = pointer_.dy;
  pointer_.dx = pointer_.dy = 0;
  if (x == 0 && y == 0) return true;
  if (!sending_) return false;
  return sendMove(x, y);
}

void engine::resetPointer() {
  stopTimer(deps_.timer, pointer_.flush);
  stopTimer(deps_.timer, pointer_.probe);
  pointer_ = pointerState{};
}

result<int64_t> engine::changeSpeed(int step) {
  Config next;
  {
    mutexLock lock(mu_);
    next = cfg_;
  }
  next.PointerSpeed = std::max(std::min(speedValue(next.PointerSpeed) + step, maxSpeed), minSpeed);
  if (auto saved = deps_.save(next); !saved) return std::unexpected(saved.error());
  mutexLock lock(mu_);
  cfg_.PointerSpeed = next.PointerSpeed;
  pointer_.fractionX = pointer_.fractionY = 0;
  return next.PointerSpeed;
}

sourceMode engine::pointerSource() {
  mutexLock lock(mu_);
  return pointer_.mode;
}

}  // namespace quillmere
