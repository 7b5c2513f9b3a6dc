// One authenticated connection as the engine sees it.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"
#include "base/mutex.h"
#include "base/ring.h"
#include "base/event.h"

namespace quillmere {

// One authenticated connection as the engine sees it: the out queue, the done
// signal, and the way to close the connection. The writer task waits on it.
class link {
 public:
  static constexpr size_t room = 2048;
  explicit link(std::function<void()> closeConnection);

  bool put(const Event& ev) EXCLUDES(mu_);  // never waits; false when full
  void raiseDone() EXCLUDES(mu_);           // once; wakes the writer
  bool done() const EXCLUDES(mu_);
  size_t queued() const EXCLUDES(mu_);

  // Writer side: waits until an event is queued (and takes it), done is
  // raised, or the deadline passes. Done wins over a waiting event.
  enum class wake { event, done, deadline };
  wake wait(timePoint deadline, Event& ev) EXCLUDES(mu_);
  // Waits until the writer has written everything queued (the queue empty
  // and the writer back for more), done is raised, or the deadline passes;
  // true when everything was written.
  bool waitSent(timePoint deadline) EXCLUDES(mu_);

  void closeConnection() const { close_(); }

 private:
  mutable mutex mu_;
  condition cv_;
  condition sent_;  // the writer came back for more
  ring<Event, room> out_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  bool writing_ GUARDED_BY(mu_) = false;  // the writer holds an event it took
  std::function<void()> close_;
};

}  // namespace quillmere
