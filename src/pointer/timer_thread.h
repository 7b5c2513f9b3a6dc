// The pointer pipeline's timer thread, shared by every platform: a fixed set
// of slots run in due order on one thread. How the thread sleeps until the
// next due time is the platform's part (timers_posix.cpp, timers_windows.cpp),
// and so is what a current link asks of the system's timing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "pointer/pointer.h"

namespace quillmere {

using timerClock = std::chrono::steady_clock;

// One platform's way to sleep. Every call comes with the thread's lock held.
class timerSleep {
 public:
  virtual ~timerSleep() = default;
  // Releases `lock`, sleeps until `due` (none: until woken) or until `wake`,
  // whichever is first, and holds `lock` again on return. May return early:
  // the thread looks again at what is due.
  virtual void sleep(mutex& lock, std::optional<timerClock::time_point> due) REQUIRES(lock) = 0;
  // Ends the sleep under way. A sleep not yet begun needs no wake: the
  // change it would miss was made under the same lock, and the thread looks
  // at the slots again before it sleeps.
  virtual void wake() = 0;
  // As timers::linkCurrent.
  virtual void linkCurrent(bool current) = 0;
};

// The timer service over `how`; destroying it discards pending timers and
// joins the thread.
std::unique_ptr<timers> timerThread(std::unique_ptr<timerSleep> how);

}  // namespace quillmere
