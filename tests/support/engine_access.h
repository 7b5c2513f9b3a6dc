// The tests' one way past the engine's public operations: while an
// engineAccess lives it holds the engine lock, and it offers the steps that
// expect the lock held, reads of the state, and the set-ups that no public
// operation reaches in one call. Calling a locking operation of the same
// engine while one lives deadlocks.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/engine.h"

namespace quillmere::testing {

class engineAccess {
 public:
  explicit engineAccess(engine& e) NO_THREAD_SAFETY_ANALYSIS : e_(e) { e_.mu_.lock(); }
  ~engineAccess() NO_THREAD_SAFETY_ANALYSIS { e_.mu_.unlock(); }
  engineAccess(const engineAccess&) = delete;
  engineAccess& operator=(const engineAccess&) = delete;

  // The state.
  const crossing& edge() const NO_THREAD_SAFETY_ANALYSIS { return e_.edge_; }
  const retryLimit& limit() const NO_THREAD_SAFETY_ANALYSIS { return e_.limit_; }
  const pointerState& pointer() const NO_THREAD_SAFETY_ANALYSIS { return e_.pointer_; }
  const Config& settings() const NO_THREAD_SAFETY_ANALYSIS { return e_.cfg_; }
  const std::shared_ptr<link>& peer() const NO_THREAD_SAFETY_ANALYSIS { return e_.peer_; }
  const std::string& status() const NO_THREAD_SAFETY_ANALYSIS { return e_.status_; }
  bool ready() const NO_THREAD_SAFETY_ANALYSIS { return e_.ready_; }
  bool sending() const NO_THREAD_SAFETY_ANALYSIS { return e_.sending_; }
  bool receiving() const NO_THREAD_SAFETY_ANALYSIS { return e_.receiving_; }
  const codeSet& held() const NO_THREAD_SAFETY_ANALYSIS { return e_.held_; }
  const codeSet& remoteHeld() const NO_THREAD_SAFETY_ANALYSIS { return e_.remoteHeld_; }
  const swallowedSet& swallowed() const NO_THREAD_SAFETY_ANALYSIS { return e_.swallowed_; }

  // The steps whose caller holds the lock.
  void drop() NO_THREAD_SAFETY_ANALYSIS { e_.drop(); }
  void toggle() NO_THREAD_SAFETY_ANALYSIS { e_.toggle(); }
  void restore() NO_THREAD_SAFETY_ANALYSIS { e_.restore(); }
  void stopSending() NO_THREAD_SAFETY_ANALYSIS { e_.stopSending(); }
  void resetRemote() NO_THREAD_SAFETY_ANALYSIS { e_.resetRemote(); }
  void setSending(bool on) NO_THREAD_SAFETY_ANALYSIS { e_.setSending(on); }
  bool queue(const Event& ev) NO_THREAD_SAFETY_ANALYSIS { return e_.queue(ev); }
  bool enqueue(const Event& ev) NO_THREAD_SAFETY_ANALYSIS { return e_.enqueue(ev); }
  bool canTry(timePoint now) NO_THREAD_SAFETY_ANALYSIS { return e_.canTry(now); }
  bool cross(int32_t x, int32_t y, int32_t dx, int32_t dy) NO_THREAD_SAFETY_ANALYSIS {
    return e_.cross(x, y, dx, dy);
  }
  bool sendMove(int32_t dx, int32_t dy) NO_THREAD_SAFETY_ANALYSIS { return e_.sendMove(dx, dy); }
  void hookMove(int32_t dx, int32_t dy, bool rawAvailable) NO_THREAD_SAFETY_ANALYSIS {
    e_.hookMove(dx, dy, rawAvailable);
  }
  void addDelta(int32_t dx, int32_t dy) NO_THREAD_SAFETY_ANALYSIS { e_.addDelta(dx, dy); }
  bool flushPointer() NO_THREAD_SAFETY_ANALYSIS { return e_.flushPointer(); }
  void useCompatibility() NO_THREAD_SAFETY_ANALYSIS { e_.useCompatibility(); }
  void resetPointer() NO_THREAD_SAFETY_ANALYSIS { e_.resetPointer(); }

  // Set-ups: each replaces one part of the state and nothing else.
  void setPeer(std::shared_ptr<link> l) NO_THREAD_SAFETY_ANALYSIS { e_.peer_ = std::move(l); }
  void setReady(bool on) NO_THREAD_SAFETY_ANALYSIS { e_.ready_ = on; }
  void setReceiving(bool on) NO_THREAD_SAFETY_ANALYSIS { e_.receiving_ = on; }
  void setEdge(const crossing& c) NO_THREAD_SAFETY_ANALYSIS { e_.edge_ = c; }
  void setPointer(const pointerState& p) NO_THREAD_SAFETY_ANALYSIS { e_.pointer_ = p; }
  void setSettings(const Config& c) NO_THREAD_SAFETY_ANALYSIS { e_.cfg_ = c; }
  void setSpeed(int64_t speed) NO_THREAD_SAFETY_ANALYSIS { e_.cfg_.PointerSpeed = speed; }
  void setStatus(std::string text) NO_THREAD_SAFETY_ANALYSIS { e_.status_ = std::move(text); }
  void setLimit(const retryLimit& l) NO_THREAD_SAFETY_ANALYSIS { e_.limit_ = l; }
  void swallow(int32_t code, bool forward) NO_THREAD_SAFETY_ANALYSIS { e_.swallowed_.enter(code, forward); }
  void holdRemote(int32_t code) NO_THREAD_SAFETY_ANALYSIS { e_.remoteHeld_.add(code); }

 private:
  engine& e_;
};

}  // namespace quillmere::testing
