#include "core/injection.h"

namespace quillmere {

void injectionQueue::inject(const Event& ev, const std::function<void()>& wake) {
  {
    mutexLock lock(mu_);
    if (!q_.put(ev)) {
      // The UI thread has fallen a whole queue behind: whatever waits is
      // thrown away (this event too) and one release-all takes its place, so
      // no injected key or button stays down for want of its lost up event.
      q_.clear();
      q_.put(Event{kindRelease, 0, 0});
    }
  }
  wake();
}

bool injectionQueue::take(Event& ev) {
  mutexLock lock(mu_);
  return q_.take(ev);
}

size_t injectionQueue::size() const {
  mutexLock lock(mu_);
  return q_.size();
}

}  // namespace quillmere
