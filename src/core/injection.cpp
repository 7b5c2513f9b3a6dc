#include "core/injection.h"

#include <utility>

namespace quillmere {

namespace {

bool letsGo(const Event& ev) {
  return ev.Kind == kindRelease || ((ev.Kind == kindKey || ev.Kind == kindButton) && ev.B == 0);
}

}  // namespace

injectionQueue::injectionQueue(clockFn now) : now_(std::move(now)) {}

void injectionQueue::inject(const Event& ev, const std::function<void()>& wake) {
  const timePoint put = now_();
  {
    mutexLock lock(mu_);
    if (!q_.put({ev, put})) {
      // The UI thread has fallen a whole queue behind: whatever waits is
      // thrown away (this event too) and one release-all takes its place, so
      // no injected key or button stays down for want of its lost up event.
      q_.clear();
      q_.put({Event{kindRelease, 0, 0}, put});
    }
  }
  wake();
}

bool injectionQueue::take(Event& ev) {
  const timePoint now = now_();
  mutexLock lock(mu_);
  for (entry e; q_.take(e);) {
    if (now - e.put > injectionStale && !letsGo(e.ev)) continue;
    ev = e.ev;
    return true;
  }
  return false;
}

size_t injectionQueue::size() const {
  mutexLock lock(mu_);
  return q_.size();
}

}  // namespace quillmere
