// The injection queue between the engine and the thread that replays input.
#pragma once

#include <cstddef>
#include <functional>

#include "base/mutex.h"
#include "base/ring.h"
#include "base/event.h"

namespace quillmere {

constexpr size_t injectionRoom = 4096;
// The injection queue: the engine's `emit` puts, the UI thread takes.
class injectionQueue {
 public:
  // Puts the event (or, when full, replaces everything waiting by one
  // kindRelease) and then calls `wake` once. Never waits for the consumer.
  void inject(const Event& ev, const std::function<void()>& wake) EXCLUDES(mu_);
  bool take(Event& ev) EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  mutable mutex mu_;
  ring<Event, injectionRoom> q_ GUARDED_BY(mu_);
};

}  // namespace quillmere
