#include <array>
#include <thread>

#include "pointer/timer_thread.h"

namespace quillmere {

namespace {

// The pipeline keeps at most two timers pending (flush and probe); the rest
// is headroom. An action leaves its slot before it runs.
constexpr size_t timerSlots = 8;

class threadTimerService final : public timers {
 public:
  explicit threadTimerService(std::unique_ptr<timerSleep> how)
      : how_(std::move(how)), thread_([this] { loop(); }) {}

  ~threadTimerService() override {
    {
      mutexLock lock(mu_);
      quit_ = true;
      how_->wake();
    }
    thread_.join();
  }

  timerId start(std::chrono::microseconds after, std::function<void(timerId)> action) override {
    const auto due = timerClock::now() + after;
    mutexLock lock(mu_);
    for (auto& s : slots_) {
      if (s.id != 0) continue;
      s.id = ++last_;
      s.due = due;
      s.action = std::move(action);
      how_->wake();
      return s.id;
    }
    return 0;
  }

  // Never waits for a running action: the action may itself be waiting for
  // a lock our caller holds. A stopped slot is only forgotten; the thread
  // finds nothing due when it next wakes.
  void stop(timerId id) override {
    if (id == 0) return;
    std::function<void(timerId)> gone;
    mutexLock lock(mu_);
    for (auto& s : slots_) {
      if (s.id != id) continue;
      s.id = 0;
      gone = std::move(s.action);
      s.action = nullptr;
      return;
    }
  }

  void linkCurrent(bool current) override {
    mutexLock lock(mu_);
    how_->linkCurrent(current);
  }

 private:
  struct slot {
    timerId id = 0;
    timerClock::time_point due{};
    std::function<void(timerId)> action;
  };

  void loop() EXCLUDES(mu_) {
    mu_.lock();
    while (!quit_) {
      slot* next = nullptr;
      for (auto& s : slots_) {
        if (s.id != 0 && (next == nullptr || s.due < next->due)) next = &s;
      }
      if (next == nullptr) {
        how_->sleep(mu_, std::nullopt);
        continue;
      }
      if (timerClock::now() < next->due) {
        how_->sleep(mu_, next->due);
        continue;
      }
      const timerId id = next->id;
      auto action = std::move(next->action);
      next->action = nullptr;
      next->id = 0;
      mu_.unlock();
      action(id);
      action = nullptr;  // the capture dies outside our lock too
      mu_.lock();
    }
    mu_.unlock();
  }

  mutex mu_;
  const std::unique_ptr<timerSleep> how_ PT_GUARDED_BY(mu_);
  std::array<slot, timerSlots> slots_ GUARDED_BY(mu_){};
  timerId last_ GUARDED_BY(mu_) = 0;
  bool quit_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

std::unique_ptr<timers> timerThread(std::unique_ptr<timerSleep> how) {
  return std::make_unique<threadTimerService>(std::move(how));
}

}  // namespace quillmere
