#include <algorithm>
#include <limits>

#include "core/engine.h"

namespace quillmere {

namespace {

constexpr int64_t defaultSpeed = 60;
constexpr int64_t minSpeed = 10;
constexpr int64_t maxSpeed = 200;

// Stops a pending one-shot and forgets its id.
void cancel(timers* t, timerId& id) {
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
  std::lock_guard lock(mu);
  if (!sending || pointer.mode == sourceCompat) return;
  if (absolute) {
    // Absolute packets (tablets, remote desktops) never move anything, but
    // they do tell us relative raw deltas will not come.
    if (pointer.mode == sourceAuto) useCompatibility();
    return;
  }
  if ((dx == 0 && dy == 0) || !inDelta(dx) || !inDelta(dy)) return;
  if (pointer.mode == sourceAuto) {
    cancel(deps.timer, pointer.probe);
    pointer.probeX = pointer.probeY = 0;
    pointer.mode = sourceRaw;
  }
  addDelta(dx, dy);
}

void engine::hookMove(int32_t dx, int32_t dy, bool rawAvailable) {
  if (!sending || pointer.mode == sourceRaw) return;
  if (!rawAvailable) pointer.mode = sourceCompat;
  if (pointer.mode == sourceCompat) {
    addDelta(dx, dy);
    return;
  }
  pointer.probeX = addClamped(pointer.probeX, dx);
  pointer.probeY = addClamped(pointer.probeY, dy);
  if (pointer.probe != 0) return;
  pointer.probe = deps.timer->start(probeDelay, [this](timerId id) {
    std::lock_guard lock(mu);
    if (pointer.probe != id) return;
    pointer.probe = 0;
    useCompatibility();
  });
}

void engine::useCompatibility() {
  cancel(deps.timer, pointer.probe);
  pointer.mode = sourceCompat;
  // Cleared before adding: addDelta may flush, and a flush that hands control
  // back resets the whole record.
  const int32_t x = pointer.probeX, y = pointer.probeY;
  pointer.probeX = pointer.probeY = 0;
  addDelta(x, y);
}

void engine::addDelta(int32_t dx, int32_t dy) {
  if (!sending || (dx == 0 && dy == 0) || !inDelta(dx) || !inDelta(dy)) return;
  const auto s = int32_t(speedValue(cfg.PointerSpeed));
  // Hundredths of a pixel; C++ division truncates toward zero and the
  // remainder keeps the dividend's sign, so both directions round alike.
  const int32_t x = dx * s + pointer.fractionX;
  const int32_t y = dy * s + pointer.fractionY;
  pointer.fractionX = x % 100;
  pointer.fractionY = y % 100;
  const int32_t qx = x / 100, qy = y / 100;
  if (qx == 0 && qy == 0) return;
  if (!inDelta(qx) || !inDelta(qy)) return;
  if (!inDelta(int64_t(pointer.dx) + qx) || !inDelta(int64_t(pointer.dy) + qy)) {
    // A flush that hands control back ends sending; what is left of this
    // step then belongs to no one and is dropped.
    if (!flushPointer() || !sending) return;
  }
  pointer.dx += qx;
  pointer.dy += qy;
  if (pointer.flush != 0) return;
  pointer.flush = deps.timer->start(flushDelay, [this](timerId id) {
    std::lock_guard lock(mu);
    if (pointer.flush != id) return;
    pointer.flush = 0;
    flushPointer();
  });
}

bool engine::flushPointer() {
  cancel(deps.timer, pointer.flush);
  const int32_t x = pointer.dx, y = pointer.dy;
  pointer.dx = pointer.dy = 0;
  if (x == 0 && y == 0) return true;
  if (!sending) return false;
  return sendMove(x, y);
}

void engine::resetPointer() {
  cancel(deps.timer, pointer.flush);
  cancel(deps.timer, pointer.probe);
  pointer = pointerState{};
}

result<int64_t> engine::changeSpeed(int step) {
  Config next;
  {
    std::lock_guard lock(mu);
    next = cfg;
  }
  next.PointerSpeed = std::max(std::min(speedValue(next.PointerSpeed) + step, maxSpeed), minSpeed);
  if (auto saved = deps.save(next); !saved) return std::unexpected(saved.error());
  std::lock_guard lock(mu);
  cfg.PointerSpeed = next.PointerSpeed;
  pointer.fractionX = pointer.fractionY = 0;
  return next.PointerSpeed;
}

sourceMode engine::route() {
  std::lock_guard lock(mu);
  return pointer.mode;
}

}  // namespace quillmere
