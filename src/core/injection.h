// The injection queue between the engine and the thread that replays input.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "base/error.h"
#include "base/mutex.h"
#include "base/ring.h"
#include "base/event.h"

namespace quillmere {

constexpr size_t injectionRoom = 4096;
// How long an event may wait in the queue and still press or move: the
// link's read limit, past which the peer has given the link up.
constexpr std::chrono::milliseconds injectionStale{1800};

// The injection queue: the engine's `emit` puts, the UI thread takes.
class injectionQueue {
 public:
  explicit injectionQueue(clockFn now = [] { return std::chrono::steady_clock::now(); });

  // Puts the event (or, when full, replaces everything waiting by one
  // kindRelease) and then calls `wake` once. Never waits for the consumer.
  void inject(const Event& ev, const std::function<void()>& wake) EXCLUDES(mu_);
  // The next event to replay. One that waited longer than injectionStale is
  // dropped on the way unless it lets go (a key or button up, kindRelease):
  // it waited out a frozen program, and the peer gave that input up with the
  // link, but nothing may stay held for want of its release.
  bool take(Event& ev) EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  struct entry {
    Event ev;
    timePoint put;
  };
  mutable mutex mu_;
  ring<entry, injectionRoom> q_ GUARDED_BY(mu_);
  const clockFn now_;
};

}  // namespace quillmere
