#include "core/link.h"

namespace quillmere {

link::link(std::function<void()> closeConnection) : close_(std::move(closeConnection)) {}

bool link::put(const Event& ev) {
  {
    mutexLock lock(mu_);
    if (!out_.put(ev)) return false;
  }
  cv_.notifyOne();
  return true;
}

void link::raiseDone() {
  {
    mutexLock lock(mu_);
    done_ = true;
  }
  cv_.notifyAll();
}

bool link::done() const {
  mutexLock lock(mu_);
  return done_;
}

size_t link::queued() const {
  mutexLock lock(mu_);
  return out_.size();
}

link::wake link::wait(timePoint deadline, Event& ev) {
  mutexLock lock(mu_);
  while (!done_ && out_.size() == 0 && cv_.waitUntil(mu_, deadline)) {
  }
  if (done_) return wake::done;
  if (out_.take(ev)) return wake::event;
  return wake::deadline;
}

}  // namespace quillmere
