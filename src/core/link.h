// One authenticated connection as the engine sees it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "base/error.h"
#include "base/ring.h"
#include "core/event.h"

namespace quillmere {

// One authenticated connection as the engine sees it: the out queue, the done
// signal, and the way to close the connection. The writer task waits on it.
class link {
 public:
  static constexpr size_t room = 2048;
  explicit link(std::function<void()> closeConnection);

  bool put(const Event& ev);  // never waits; false when full
  void raiseDone();           // once; wakes the writer
  bool done() const;
  size_t queued() const;

  // Writer side: waits until an event is queued (and takes it), done is
  // raised, or the deadline passes. Done wins over a waiting event.
  enum class wake { event, done, deadline };
  wake wait(timePoint deadline, Event& ev);

  void closeConnection() const { close_(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ring<Event, room> out_;
  bool done_ = false;
  std::function<void()> close_;
};

}  // namespace quillmere
