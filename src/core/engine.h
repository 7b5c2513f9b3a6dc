// The one shared state record with its lock: status text, settings changes,
// control switching and input routing, with the queueing around the edge
// crossing's and the pointer pipeline's decisions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event.h"
#include "base/mutex.h"
#include "core/codes.h"
#include "core/connection_manager.h"
#include "core/link.h"
#include "core/settings.h"
#include "core/status.h"
#include "edge/edge.h"
#include "pointer/pointer.h"

namespace quillmere {

struct snapshotResult {
  Config cfg;
  std::string status;
  controlMode mode = modeIdle;
};

// How long the exit waits for the link to send the peer's releases: well
// under the 3 s a newer copy gives an older one to go, and under the write
// limit, so a peer that does not read costs no more than this.
constexpr std::chrono::milliseconds exitSendLimit{200};

// What the engine needs from outside, handed in at construction.
struct engineDeps {
  std::function<void(const Event&)> emit;              // to the injection queue; called under the lock
  std::function<result<>(const Config&)> save;         // settings writer; called outside the lock
  clockFn now = [] { return std::chrono::steady_clock::now(); };
  timers& timer;                                       // pointer pipeline's one-shot timers; required
  // Closes a dropped link's connection away from the lock holder.
  std::function<void(std::shared_ptr<link>)> closeLater = {};  // default: a short detached thread
};

namespace test_support {
class engineAccess;  // tests/support: the tests' way to the steps and state below
}

// The one shared state record. Every field but the dependencies is guarded by
// the engine lock, which is private: the operations below either take it or
// are private steps that expect it held. None waits: no network or file I/O
// happens under the lock, and the out queue is written without waiting.
class engine {
 public:
  explicit engine(engineDeps deps, Config settings = {});
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Every operation below takes the lock itself; they are grouped by the
  // thread that calls them.

  // The window and the desktop shell (UI thread).
  snapshotResult snapshot() EXCLUDES(mu_);
  result<> configure(const Config& next) EXCLUDES(mu_);
  void enable(bool on) EXCLUDES(mu_);
  void action(bool restoreControl) EXCLUDES(mu_);
  void resize(int32_t w, int32_t h) EXCLUDES(mu_);
  // The settings side of a speed step: saves outside the lock and applies it
  // on success. Returns the new speed, or the save error (nothing changed).
  result<int64_t> changeSpeed(int step) EXCLUDES(mu_);
  sourceMode pointerSource() EXCLUDES(mu_);  // the current source
  // What the system does behind the hooks' back. The input went elsewhere
  // (another desktop or session, or sleep), where the hooks see nothing,
  // releases included: while sending, the peer gets the release of every
  // key and button it was forwarded and still holds, and `held` and
  // `swallowed` are emptied. With `takeBack`, control also comes back here
  // as Ctrl+Alt+Esc brings it.
  void inputAway(bool takeBack) EXCLUDES(mu_);
  // The input is back: what was injected as released while it was away,
  // where the system refuses injected input, is released once more.
  void inputBack() EXCLUDES(mu_);
  // The hooks were found dropped and are installed anew: what they may have
  // missed going up is let go as when the input goes away, but the input is
  // here, so control stays where it is and nothing is repeated later.
  void letGo() EXCLUDES(mu_);
  // The machine woke from sleep: the peer gave the link up long ago, so it
  // ends here too, and the connection loop dials without its pause.
  void resumed() EXCLUDES(mu_);
  // The program is about to end: the peer is let go as a session lock lets
  // it go (the releases of what it holds and kindRelease while sending,
  // kindStopSending while receiving), and then, with no lock held, the link
  // is given up to `limit` to send them. True when all of it went out (or
  // there was nothing to send). The link itself stays up.
  bool letGoBeforeExit(std::chrono::milliseconds limit) EXCLUDES(mu_);

  // The network task: the connection manager's decisions between network
  // steps, in the order of a pass, then the reader's and the writer's.
  // canTry and the settings copy, for the start of a pass.
  connectionManager::attemptStart attemptSettings() EXCLUDES(mu_);
  void message(const Config& settings, std::string_view text) EXCLUDES(mu_);
  // Counts a pairing failure of the attempt made with `attempt`.
  void pairingFailed(const Config& attempt, std::chrono::milliseconds lockout) EXCLUDES(mu_);
  // Makes `l` the current link when the attempt still stands.
  bool accept(const std::shared_ptr<link>& l, const Config& attempt) EXCLUDES(mu_);
  // Gives `l` up unless something else already has.
  void dropIfCurrent(const link& l) EXCLUDES(mu_);
  // The pause after a pass: waits `d`, or less when readiness came, new
  // settings were saved or the machine woke since the pass saw `seen`
  // changes, or on `stop`.
  void pauseUnlessChanged(uint64_t seen, std::chrono::milliseconds d, const std::stop_token& stop)
      EXCLUDES(mu_);
  bool receive(const link* from, const Event& ev) EXCLUDES(mu_);  // the reader's frame
  Event heartbeat() EXCLUDES(mu_);                                 // the writer's tick

  // The hooks and raw input (UI thread). rawMotion and hookMotion read the
  // pointer's position under the lock through `cursor`.
  bool capture(const Event& ev) EXCLUDES(mu_);
  // One raw-input packet: relative deltas feed the pipeline while sending
  // and test the shared edge otherwise.
  void rawMotion(int32_t dx, int32_t dy, bool absolute, cursorReader cursor) EXCLUDES(mu_);
  // A hook move to (x, y); true when the hook swallows it.
  bool hookMotion(int32_t x, int32_t y, cursorReader cursor, bool rawRegistered) EXCLUDES(mu_);

  // The timer thread calls no operation: the pipeline's flush and probe are
  // actions the engine hands its timers, each taking the lock itself.

  // Extra methods (for tests and benchmarks): a raw relative or absolute
  // packet while sending, with no position to read.
  void rawMove(int32_t dx, int32_t dy, bool absolute) EXCLUDES(mu_);

 private:
  friend class test_support::engineAccess;

  // The settings writer: file I/O, so never under the lock.
  result<> save(const Config& next) EXCLUDES(mu_);

  // Steps whose caller holds the lock.
  void drop() REQUIRES(mu_);
  void toggle() REQUIRES(mu_);
  void restore() REQUIRES(mu_);
  void stopSending() REQUIRES(mu_);
  void resetRemote() REQUIRES(mu_);
  void setSending(bool on) REQUIRES(mu_);
  void trackRemote(const Event& ev) REQUIRES(mu_);
  void releaseForwarded() REQUIRES(mu_);  // while sending: the peer's releases of what it holds
  void releaseHeld() REQUIRES(mu_);  // releaseForwarded, then `held` and `swallowed` emptied
  bool queue(const Event& ev) REQUIRES(mu_);
  bool enqueue(const Event& ev) REQUIRES(mu_);
  bool canTry(timePoint now) REQUIRES(mu_);
  void wakeConnectionLoop() REQUIRES(mu_);  // ends the connection loop's pause
  // The edge crossing's queueing around its decisions (edge/edge.h).
  bool cross(int32_t x, int32_t y, int32_t dx, int32_t dy) REQUIRES(mu_);
  bool sendMove(int32_t dx, int32_t dy) REQUIRES(mu_);
  // The pointer pipeline's timers and sending around its decisions (pointer/pointer.h).
  void rawStep(int32_t dx, int32_t dy, bool absolute) REQUIRES(mu_);  // one raw packet while sending
  void hookMove(int32_t dx, int32_t dy, bool rawAvailable) REQUIRES(mu_);
  void addDelta(int32_t dx, int32_t dy) REQUIRES(mu_);
  bool flushPointer() REQUIRES(mu_);
  void useCompatibility() REQUIRES(mu_);
  void resetPointer() REQUIRES(mu_);

  // Fields in record order.
  crossing edge_ GUARDED_BY(mu_);
  connectionManager::record connection_ GUARDED_BY(mu_);
  pointerState pointer_ GUARDED_BY(mu_);
  mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  std::shared_ptr<link> peer_ GUARDED_BY(mu_);
  std::string status_ GUARDED_BY(mu_) = statusWaiting;
  bool ready_ GUARDED_BY(mu_) = false;
  bool sending_ GUARDED_BY(mu_) = false;
  bool receiving_ GUARDED_BY(mu_) = false;
  codeSet held_ GUARDED_BY(mu_);
  codeSet remoteHeld_ GUARDED_BY(mu_);
  swallowedSet swallowed_ GUARDED_BY(mu_);
  bool away_ GUARDED_BY(mu_) = false;       // the input is elsewhere
  codeSet releasedAway_ GUARDED_BY(mu_);     // injected as released meanwhile
  std::condition_variable_any loopWake_;  // signals a new count of changes
  // Set at construction and only read afterwards.
  engineDeps deps_;
};

}  // namespace quillmere
