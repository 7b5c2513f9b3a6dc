#include "core/link.h"

namespace quillmere {

link::link(std::function<void()> closeConnection) : close_(std::move(closeConnection)) {}

bool link::put(const Event& ev) {
  {
    std::lock_guard lock(mu_);
    if (!out_.put(ev)) return false;
  }
  cv_.notify_one();
  return true;
}

void link::raiseDone() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool link::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

size_t link::queued() const {
  std::lock_guard lock(mu_);
  return out_.size();
}

link::wake link::wait(timePoint deadline, Event& ev) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return done_ || out_.size() > 0; });
  if (done_) return wake::done;
  if (out_.take(ev)) return wake::event;
  return wake::deadline;
}

}  // namespace quillmere
