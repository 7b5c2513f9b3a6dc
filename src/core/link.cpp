#include "core/link.h"

#include <utility>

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
  sent_.notifyAll();  // a wait for the writer ends with the link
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
  // Back for more: what it took before is written.
  if (std::exchange(writing_, false)) sent_.notifyAll();
  while (!done_ && out_.size() == 0 && cv_.waitUntil(mu_, deadline)) {
  }
  if (done_) return wake::done;
  if (out_.take(ev)) {
    writing_ = true;
    return wake::event;
  }
  return wake::deadline;
}

bool link::waitSent(timePoint deadline) {
  mutexLock lock(mu_);
  while (!done_ && (out_.size() > 0 || writing_) && sent_.waitUntil(mu_, deadline)) {
  }
  return out_.size() == 0 && !writing_;
}

}  // namespace quillmere
