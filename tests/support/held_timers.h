// One-shot timers that never fire: what the pointer Pipeline collects stays
// in the engine's record until the caller flushes it, and no timer thread
// competes for the engine lock.
#pragma once

#include <chrono>
#include <functional>

#include "pointer/pointer.h"

namespace quillmere::test_support {

class heldTimers final : public timers {
 public:
  timerId start(std::chrono::microseconds, std::function<void(timerId)>) override { return ++last_; }
  void stop(timerId) override {}

 private:
  timerId last_ = 0;
};

}  // namespace quillmere::test_support
