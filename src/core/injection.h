// The injection queue between the engine and the thread that replays input.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include "base/ring.h"
#include "core/event.h"

namespace quillmere {

constexpr size_t injectionRoom = 4096;
// The injection queue: the engine's `emit` puts, the UI thread takes.
class injectionQueue {
 public:
  // Puts the event (or, when full, replaces everything waiting by one
  // kindRelease) and then calls `wake` once. Never waits for the consumer.
  void inject(const Event& ev, const std::function<void()>& wake);
  bool take(Event& ev);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  ring<Event, injectionRoom> q_;
};

}  // namespace quillmere
