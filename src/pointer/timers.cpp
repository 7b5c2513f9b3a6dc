#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pointer/pointer.h"

namespace quillmere {

namespace {

// The pipeline keeps at most two timers pending (flush and probe); the rest
// is headroom. An action leaves its slot before it runs.
constexpr size_t timerSlots = 8;

class threadTimerService final : public timers {
 public:
  threadTimerService() : thread_([this] { loop(); }) {}

  ~threadTimerService() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  timerId start(std::chrono::microseconds after, std::function<void(timerId)> action) override {
    const auto due = clock::now() + after;
    timerId id = 0;
    {
      std::lock_guard lock(mu_);
      for (auto& s : slots_) {
        if (s.id != 0) continue;
        id = ++last_;
        s.id = id;
        s.due = due;
        s.action = std::move(action);
        break;
      }
    }
    if (id != 0) cv_.notify_one();
    return id;
  }

  // Never waits for a running action: the action may itself be waiting for
  // a lock our caller holds. A stopped slot is only forgotten; the thread
  // finds nothing due when it next wakes.
  void stop(timerId id) override {
    if (id == 0) return;
    std::function<void(timerId)> gone;
    std::lock_guard lock(mu_);
    for (auto& s : slots_) {
      if (s.id != id) continue;
      s.id = 0;
      gone = std::move(s.action);
      s.action = nullptr;
      return;
    }
  }

 private:
  using clock = std::chrono::steady_clock;
  struct slot {
    timerId id = 0;
    clock::time_point due{};
    std::function<void(timerId)> action;
  };

  void loop() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      slot* next = nullptr;
      for (auto& s : slots_) {
        if (s.id != 0 && (next == nullptr || s.due < next->due)) next = &s;
      }
      if (next == nullptr) {
        cv_.wait(lock);
        continue;
      }
      if (clock::now() < next->due) {
        cv_.wait_until(lock, next->due);
        continue;
      }
      const timerId id = next->id;
      auto action = std::move(next->action);
      next->action = nullptr;
      next->id = 0;
      lock.unlock();
      action(id);
      action = nullptr;  // the capture dies outside our lock too
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::array<slot, timerSlots> slots_{};
  timerId last_ = 0;
  bool quit_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

std::unique_ptr<timers> threadTimers() { return std::make_unique<threadTimerService>(); }

}  // namespace quillmere
