// The timer thread's sleep on POSIX systems: a condition variable, whose
// timed wait is as fine as the pointer pipeline needs here, with nothing to
// ask of the system while a link is current.
#include <condition_variable>

#include "pointer/timer_thread.h"

namespace quillmere {

namespace {

class conditionSleep final : public timerSleep {
 public:
  void sleep(std::unique_lock<std::mutex>& lock, std::optional<timerClock::time_point> due) override {
    if (due)
      cv_.wait_until(lock, *due);
    else
      cv_.wait(lock);
  }
  void wake() override { cv_.notify_one(); }
  void linkCurrent(bool) override {}

 private:
  std::condition_variable cv_;
};

}  // namespace

std::unique_ptr<timers> threadTimers() { return timerThread(std::make_unique<conditionSleep>()); }

}  // namespace quillmere
