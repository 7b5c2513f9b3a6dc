// The tests' one way past the engine's public operations: while an
// engineAccess lives it holds the engine lock, and it offers the steps that
// expect the lock held, reads of the state, and the set-ups that no public
// operation reaches in one call. Calling a locking operation of the same
// engine while one lives would deadlock; the lock annotations make it a
// compile error in the scope that made the engineAccess (not inside a lambda
// it is handed to, nor after it is returned from a function).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/engine.h"

namespace quillmere::test_support {

// Every member tells the analysis that the engine lock is held: it is, by
// this object, which the analysis cannot tie to e_ by itself.
class SCOPED_CAPABILITY engineAccess {
 public:
  explicit engineAccess(engine& e) ACQUIRE(e.mu_) : e_(e) { e_.mu_.lock(); }
  ~engineAccess() RELEASE() { e_.mu_.unlock(); }
  engineAccess(const engineAccess&) = delete;
  engineAccess& operator=(const engineAccess&) = delete;

  // The state, as copies: a reference would outlive the lock.
  crossing edge() const { e_.mu_.assertHeld(); return e_.edge_; }
  retryLimit limit() const { e_.mu_.assertHeld(); return e_.connection_.limit; }
  pointerState pointer() const { e_.mu_.assertHeld(); return e_.pointer_; }
  Config settings() const { e_.mu_.assertHeld(); return e_.cfg_; }
  std::shared_ptr<link> peer() const { e_.mu_.assertHeld(); return e_.peer_; }
  std::string status() const { e_.mu_.assertHeld(); return e_.status_; }
  bool ready() const { e_.mu_.assertHeld(); return e_.ready_; }
  bool sending() const { e_.mu_.assertHeld(); return e_.sending_; }
  bool receiving() const { e_.mu_.assertHeld(); return e_.receiving_; }
  codeSet held() const { e_.mu_.assertHeld(); return e_.held_; }
  codeSet remoteHeld() const { e_.mu_.assertHeld(); return e_.remoteHeld_; }
  swallowedSet swallowed() const { e_.mu_.assertHeld(); return e_.swallowed_; }

  // The steps whose caller holds the lock.
  void drop() { e_.mu_.assertHeld(); e_.drop(); }
  bool enqueue(const Event& ev) { e_.mu_.assertHeld(); return e_.enqueue(ev); }
  bool canTry(timePoint now) { e_.mu_.assertHeld(); return e_.canTry(now); }
  bool cross(int32_t x, int32_t y, int32_t dx, int32_t dy) {
    e_.mu_.assertHeld();
    return e_.cross(x, y, dx, dy);
  }
  bool sendMove(int32_t dx, int32_t dy) { e_.mu_.assertHeld(); return e_.sendMove(dx, dy); }
  void hookMove(int32_t dx, int32_t dy, bool rawAvailable) {
    e_.mu_.assertHeld();
    e_.hookMove(dx, dy, rawAvailable);
  }
  void addDelta(int32_t dx, int32_t dy) { e_.mu_.assertHeld(); e_.addDelta(dx, dy); }
  bool flushPointer() { e_.mu_.assertHeld(); return e_.flushPointer(); }
  void resetPointer() { e_.mu_.assertHeld(); e_.resetPointer(); }

  // Set-ups: each replaces one part of the state and nothing else.
  // Readiness without enable's drop, which would also change the status.
  void setReady(bool on) { e_.mu_.assertHeld(); e_.ready_ = on; }
  void setEdge(const crossing& c) { e_.mu_.assertHeld(); e_.edge_ = c; }
  void setPointer(const pointerState& p) { e_.mu_.assertHeld(); e_.pointer_ = p; }
  void setSettings(const Config& c) { e_.mu_.assertHeld(); e_.cfg_ = c; }
  void setSpeed(int64_t speed) { e_.mu_.assertHeld(); e_.cfg_.PointerSpeed = speed; }
  void setStatus(std::string text) { e_.mu_.assertHeld(); e_.status_ = std::move(text); }
  void setLimit(const retryLimit& l) { e_.mu_.assertHeld(); e_.connection_.limit = l; }

 private:
  engine& e_;
};

}  // namespace quillmere::test_support
