// A test engine: emit recorded, settings writer faked, time and timers moved
// by hand, links faked with their closes counted.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/engine.h"
#include "support/engine_access.h"
#include "support/event_print.h"
#include "support/link_drain.h"

namespace quillmere::test_support {

// Starts well away from the zero time point, which the retry limit reads as
// "no lock-out".
struct manualClock {
  timePoint now = timePoint{} + std::chrono::hours(1);
};

// One-shot timers that fire only inside advance(), on the calling thread, in
// due order, with no lock held: actions take the engine lock themselves as
// they do in the program.
class manualTimers : public timers {
 public:
  explicit manualTimers(manualClock& clock) : clock_(clock) {}

  timerId start(std::chrono::microseconds after, std::function<void(timerId)> action) override;
  void stop(timerId id) override;
  void linkCurrent(bool current) override;

  // Moves the clock by d, firing every action that falls due on the way
  // (including ones started by earlier actions).
  void advance(std::chrono::microseconds d);
  bool pending(timerId id) const;
  size_t pendingCount() const;
  // The action of any timer ever started, stopped or not: lets a test run a
  // stale action by hand.
  std::function<void(timerId)> action(timerId id) const;
  // What the timers were told of links, in order: true when one became
  // current, false when it ended.
  std::vector<bool> linkChanges() const;

 private:
  manualClock& clock_;
  mutable std::mutex mu_;
  std::map<timerId, timePoint> due_;
  std::map<timerId, std::function<void(timerId)>> actions_;
  std::vector<bool> linkChanges_;
  timerId last_ = 0;
};

// A ready engine with an 800 x 600 local screen and no peer.
struct engineFixture {
  engineFixture();
  engineFixture(const engineFixture&) = delete;
  engineFixture& operator=(const engineFixture&) = delete;

  manualClock clock;
  manualTimers timer{clock};
  std::vector<Event> emitted;
  // Runs after each emit is recorded, with the engine lock held (set it
  // before the engine is used from other threads).
  std::function<void(const Event&)> onEmit;
  std::vector<Config> saves;      // every Config handed to the settings writer
  result<> saveResult;            // what the settings writer answers
  std::vector<std::shared_ptr<link>> closedLater;  // links given to closeLater, in order
  std::atomic<int> closes{0};     // connection closes over all fake links
  engine e;

  // A fresh link made current, as the connection manager does on success.
  std::shared_ptr<link> connect();
  // Same, then the peer's heartbeat placing its screen on `side` of this one.
  std::shared_ptr<link> connect(int32_t side, screen remote);

  // The engine lock held until the end of the full expression, for one read
  // or step: access().sending(). (The analysis follows no lock out of a
  // function that returns it, so here it neither checks nor helps.)
  engineAccess access() NO_THREAD_SAFETY_ANALYSIS { return engineAccess(e); }
  // Runs f(engineAccess&) with the engine lock held.
  template <class F>
  auto locked(F&& f) {
    engineAccess a(e);
    return f(a);
  }
  // Hands a frame to receive on the current link.
  bool deliver(const Event& ev);
  // Everything queued on the link, in order (support/link_drain.h); named
  // here too, since the fixture's own drain() would hide it in its tests.
  static std::vector<Event> drain(link& l) { return test_support::drain(l); }
  std::vector<Event> drain();  // the current link's; empty with none
};

// The peer's heartbeat: `code` places this screen as seen from the peer.
Event peerHeartbeat(int32_t code, screen s);

// The control frames, with zero operands as they are sent.
inline const Event takeControl{kindTakeControl}, release{kindRelease}, stopSending{kindStopSending};

}  // namespace quillmere::test_support
