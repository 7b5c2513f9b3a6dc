#include "pointer/pointer.h"

#include <algorithm>
#include <limits>

#include "base/event.h"

namespace quillmere {

namespace {

// Probe sums saturate instead of overflowing; an out-of-range sum is then
// refused by scale like any oversized step.
int32_t addClamped(int32_t a, int32_t b) {
  return int32_t(std::clamp<int64_t>(int64_t(a) + b, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

}  // namespace

const char* routeText(sourceMode mode, bool rawRegistered) {
  if (mode == sourceRaw) return "原始位移";
  if (rawRegistered && mode != sourceCompat) return "自动选择";
  return "兼容模式";
}

int64_t steppedSpeed(int64_t setting, int step) {
  return std::max(std::min(speedValue(setting) + step, maxSpeed), minSpeed);
}

pointerStep pointerState::hook(int32_t x, int32_t y, bool rawAvailable) {
  if (mode == sourceRaw) return stepNone;
  if (!rawAvailable) mode = sourceCompat;
  if (mode == sourceCompat) return stepAdd;
  probeX = addClamped(probeX, x);
  probeY = addClamped(probeY, y);
  return probe == 0 ? stepProbe : stepNone;
}

}  // namespace quillmere
