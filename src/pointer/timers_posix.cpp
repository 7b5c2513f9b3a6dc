// The timer thread's sleep on POSIX systems: a condition variable, whose
// timed wait is as fine as the pointer pipeline needs here, with nothing to
// ask of the system while a link is current.
#include "pointer/timer_thread.h"

namespace quillmere {

namespace {

class conditionSleep final : public timerSleep {
 public:
  void sleep(mutex& lock, std::optional<timerClock::time_point> due) REQUIRES(lock) override {
    if (due)
      cv_.waitUntil(lock, *due);
    else
      cv_.wait(lock);
  }
  void wake() override { cv_.notifyOne(); }
  void linkCurrent(bool) override {}

 private:
  condition cv_;
};

}  // namespace

std::unique_ptr<timers> threadTimers() { return timerThread(std::make_unique<conditionSleep>()); }

}  // namespace quillmere
