#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "base/address.h"
#include "core/engine.h"
#include "pairing/exchange.h"

namespace quillmere {

namespace {

constexpr int32_t keyEsc = 27, keyF8 = 119;
constexpr int32_t keyLeftCtrl = 162, keyRightCtrl = 163, keyLeftAlt = 164, keyRightAlt = 165;
constexpr int32_t positionLimit = 32767;  // exclusive bound of received positions

// The shared code of a key or button event; -1 (never in a set) otherwise.
int32_t codeOf(const Event& ev) {
  if (ev.Kind == kindKey) return ev.A;
  if (ev.Kind == kindButton && ev.A >= 0 && ev.A < buttonCount) return buttonBase + ev.A;
  return -1;
}

// The release of a key or button code.
Event releaseOf(int32_t code) {
  return code < buttonBase ? Event{kindKey, code, 0} : Event{kindButton, code - buttonBase, 0};
}

// Network-free and usually instant, but kept off the lock holder all the same.
void closeOnThread(std::shared_ptr<link> l) {
  try {
    std::thread([l] { l->closeConnection(); }).detach();
  } catch (const std::exception&) {
    // No thread to be had: a close never waits on the peer, so doing it here
    // beats leaving the connection open.
    l->closeConnection();
  }
}

// Stops a pending one-shot and forgets its id.
void stopTimer(timers& t, timerId& id) {
  if (id != 0) t.stop(id);
  id = 0;
}

}  // namespace

engine::engine(engineDeps d, Config settings) : cfg_(std::move(settings)), deps_(std::move(d)) {
  if (!deps_.closeLater) deps_.closeLater = closeOnThread;
}

snapshotResult engine::snapshot() {
  mutexLock lock(mu_);
  if (ready_ && !peer_ && connection_.lockoutOver(status_, deps_.now())) status_ = statusWaiting;
  shownStatus shown = composeStatus(statusFacts{
      .ready = ready_,
      .linked = peer_ != nullptr,
      .sending = sending_,
      .receiving = receiving_,
      .screensKnown = edge_.local.valid() && edge_.remote.valid(),
      .side = edge_.side,
      .kept = status_,
  });
  return {cfg_, std::move(shown.text), shown.mode};
}

result<> engine::configure(const Config& next) {
  if (!valid(next.Secret) || !localOnly(next.Host)) return fail(errBadSettings);
  if (auto saved = save(next); !saved) return saved;
  mutexLock lock(mu_);
  drop();
  connection_.limit = {};
  cfg_ = next;
  status_ = statusConnecting;
  wakeConnectionLoop();
  return {};
}

void engine::enable(bool on) {
  mutexLock lock(mu_);
  if (!on && ready_) {
    drop();
    held_.clear();
    swallowed_.clear();
  }
  if (on && !ready_) wakeConnectionLoop();
  ready_ = on;
}

void engine::message(const Config& settings, std::string_view text) {
  mutexLock lock(mu_);
  if (!peer_ && cfg_ == settings) status_ = text;
}

void engine::drop() {
  if (peer_) {
    peer_->raiseDone();
    deps_.closeLater(std::exchange(peer_, nullptr));
    deps_.timer.linkCurrent(false);
    const screen local = edge_.local;
    edge_ = crossing{};
    edge_.local = local;
  }
  stopSending();
  resetRemote();
  status_ = statusDropped;
}

bool engine::capture(const Event& ev) {
  mutexLock lock(mu_);
  if (edge_.active) {
    // Motion gathered so far goes out ahead of this event.
    if (pointer_.probe != 0) useCompatibility();
    flushPointer();
  }
  bool entered = false;
  if (ev.Kind == kindKey || ev.Kind == kindButton) {
    const int32_t code = codeOf(ev);
    const bool press = ev.B != 0;
    const bool repeat = held_.has(code);
    if (press) held_.add(code);
    else held_.remove(code);

    if (swallowed_.has(code)) {
      const bool forward = swallowed_.forwarded(code);
      if (!press) swallowed_.erase(code);
      if (forward && sending_) queue(ev);
      return true;
    }
    if (!press || repeat || !peer_) return false;
    if (code == keyEsc && (held_.has(keyLeftCtrl) || held_.has(keyRightCtrl)) &&
        (held_.has(keyLeftAlt) || held_.has(keyRightAlt))) {
      swallowed_.enter(code, false);
      restore();
      return true;
    }
    if (code == keyF8) {
      swallowed_.enter(code, false);
      toggle();
      return true;
    }
    if (sending_) {
      swallowed_.enter(code, true);
      entered = true;
    }
  }
  if (!sending_) return false;
  if (queue(ev)) return true;
  // The press reaches this machine after all, so its release must too.
  if (entered) swallowed_.erase(codeOf(ev));
  return false;
}

void engine::action(bool restoreControl) {
  mutexLock lock(mu_);
  if (restoreControl) restore();
  else toggle();
}

void engine::inputAway(bool takeBack) {
  mutexLock lock(mu_);
  away_ = true;
  releaseHeld();
  if (takeBack) restore();
}

void engine::letGo() {
  mutexLock lock(mu_);
  releaseHeld();
}

void engine::releaseHeld() {
  releaseForwarded();
  held_.clear();
  swallowed_.clear();
}

void engine::inputBack() {
  mutexLock lock(mu_);
  if (!std::exchange(away_, false)) return;
  // A key the peer pressed again since then is down as far as it knows.
  for (int32_t code : codeSet::all)
    if (releasedAway_.has(code) && !remoteHeld_.has(code)) deps_.emit(releaseOf(code));
  releasedAway_.clear();
}

void engine::resumed() {
  mutexLock lock(mu_);
  if (peer_) drop();
  wakeConnectionLoop();
}

bool engine::letGoBeforeExit(std::chrono::milliseconds limit) {
  std::shared_ptr<link> l;
  {
    mutexLock lock(mu_);
    releaseForwarded();
    restore();
    l = peer_;  // none when a full queue gave it up
  }
  return !l || l->waitSent(std::chrono::steady_clock::now() + limit);
}

bool engine::receive(const link* from, const Event& ev) {
  mutexLock lock(mu_);
  if (!peer_ || from != peer_.get()) return false;
  switch (ev.Kind) {
    case kindHeartbeat:
      edge_.advertise(ev);
      return true;
    case kindTakeControl:
      stopSending();
      resetRemote();  // a repeated take-over releases what came before
      receiving_ = true;
      return true;
    case kindRelease:
      resetRemote();
      return true;
    case kindStopSending:
      stopSending();
      return true;
    case kindKey:
    case kindButton: {
      if (!receiving_) return true;
      const uint32_t codeLimit = ev.Kind == kindKey ? 255 : buttonCount - 1;
      if (uint32_t(ev.A) > codeLimit || uint32_t(ev.B) > 1) return false;
      trackRemote(ev);
      deps_.emit(ev);
      return true;
    }
    case kindMove:
    case kindWheel:
      if (!receiving_) return true;
      if (!inDelta(ev.A) || !inDelta(ev.B)) return false;
      deps_.emit(ev);
      return true;
    case kindPosition: {
      if (!receiving_) return true;
      if (!edge_.local.valid() || ev.A < 0 || ev.A >= positionLimit || ev.B < 0 ||
          ev.B >= positionLimit)
        return false;
      const int32_t x = std::min(ev.A, edge_.local.w - 1);
      const int32_t y = std::min(ev.B, edge_.local.h - 1);
      const int32_t across = edge_.vertical() ? y : x;
      const int32_t size = edge_.vertical() ? edge_.local.h : edge_.local.w;
      if (inArmingBand(across, size)) edge_.armed = true;
      deps_.emit(Event{kindPosition, x, y});
      return true;
    }
    default:
      return false;
  }
}

void engine::resize(int32_t w, int32_t h) {
  mutexLock lock(mu_);
  edge_.local = {w, h};
}

Event engine::heartbeat() {
  mutexLock lock(mu_);
  return edge_.heartbeat();
}

bool engine::cross(int32_t x, int32_t y, int32_t dx, int32_t dy) {
  if (sending_ || !peer_ || !ready_) return false;
  if (!edge_.enter(x, y, dx, dy, held_.empty() && remoteHeld_.empty())) return false;
  resetRemote();
  if (!enqueue(Event{kindTakeControl}) || !enqueue(edge_.peerPosition())) return false;
  setSending(true);
  return true;
}

bool engine::sendMove(int32_t dx, int32_t dy) {
  const crossing::step step = edge_.move(dx, dy, held_.empty());
  if (!step.home) return enqueue(step.toPeer);
  enqueue(step.toPeer);  // a full queue drops the link; the pointer still comes home
  stopSending();
  deps_.emit(*step.home);
  return true;
}

void engine::rawMove(int32_t dx, int32_t dy, bool absolute) {
  mutexLock lock(mu_);
  rawStep(dx, dy, absolute);
}

void engine::rawStep(int32_t dx, int32_t dy, bool absolute) {
  if (!sending_) return;
  switch (pointer_.raw(dx, dy, absolute)) {
    case stepCompatibility:
      useCompatibility();
      return;
    case stepAdd:
      stopTimer(deps_.timer, pointer_.probe);  // the probe, when raw was just chosen
      addDelta(dx, dy);
      return;
    default:
      return;
  }
}

void engine::rawMotion(int32_t dx, int32_t dy, bool absolute, cursorReader cursor) {
  mutexLock lock(mu_);
  if (!sending_) {
    int32_t x = 0, y = 0;
    if (!absolute && (dx != 0 || dy != 0) && cursor(x, y) && !receiving_) cross(x, y, dx, dy);
    return;
  }
  rawStep(dx, dy, absolute);
}

bool engine::hookMotion(int32_t x, int32_t y, cursorReader cursor, bool rawRegistered) {
  mutexLock lock(mu_);
  int32_t atX = 0, atY = 0;
  if (sending_) {
    // Every move is swallowed while sending, so the pointer stays put and
    // the hook point minus its position is the motion since the last one.
    if (pointer_.mode == sourceRaw) return true;
    if (cursor(atX, atY)) hookMove(x - atX, y - atY, rawRegistered);
    return true;
  }
  if (!cursor(atX, atY)) return false;
  return cross(x, y, x - atX, y - atY);
}

void engine::hookMove(int32_t dx, int32_t dy, bool rawAvailable) {
  if (!sending_) return;
  switch (pointer_.hook(dx, dy, rawAvailable)) {
    case stepAdd:
      addDelta(dx, dy);
      return;
    case stepProbe:
      pointer_.probe = deps_.timer.start(probeDelay, [this](timerId id) {
        mutexLock lock(mu_);
        if (pointer_.probe != id) return;
        pointer_.probe = 0;
        useCompatibility();
      });
      return;
    default:
      return;
  }
}

void engine::useCompatibility() {
  stopTimer(deps_.timer, pointer_.probe);
  // Taken before adding: addDelta may flush, and a flush that hands control
  // back resets the whole record.
  const motion probed = pointer_.takeProbe();
  addDelta(probed.dx, probed.dy);
}

void engine::addDelta(int32_t dx, int32_t dy) {
  if (!sending_) return;
  const motion step = pointer_.scale(dx, dy, int32_t(speedValue(cfg_.PointerSpeed)));
  if (step == motion{}) return;
  // A flush that hands control back ends sending; what is left of this step
  // then belongs to no one and is dropped.
  if (!pointer_.fits(step) && (!flushPointer() || !sending_)) return;
  pointer_.add(step);
  if (pointer_.flush != 0) return;
  pointer_.flush = deps_.timer.start(flushDelay, [this](timerId id) {
    mutexLock lock(mu_);
    if (pointer_.flush != id) return;
    pointer_.flush = 0;
    flushPointer();
  });
}

bool engine::flushPointer() {
  stopTimer(deps_.timer, pointer_.flush);
  const motion batch = pointer_.take();
  if (batch == motion{}) return true;
  if (!sending_) return false;
  return sendMove(batch.dx, batch.dy);
}

void engine::resetPointer() {
  stopTimer(deps_.timer, pointer_.flush);
  stopTimer(deps_.timer, pointer_.probe);
  pointer_ = pointerState{};
}

result<> engine::save(const Config& next) { return deps_.save(next); }

result<int64_t> engine::changeSpeed(int step) {
  Config next;
  {
    mutexLock lock(mu_);
    next = cfg_;
  }
  next.PointerSpeed = steppedSpeed(next.PointerSpeed, step);
  if (auto saved = save(next); !saved) return std::unexpected(saved.error());
  mutexLock lock(mu_);
  cfg_.PointerSpeed = next.PointerSpeed;
  pointer_.fractionX = pointer_.fractionY = 0;
  return next.PointerSpeed;
}

sourceMode engine::pointerSource() {
  mutexLock lock(mu_);
  return pointer_.mode;
}

bool engine::canTry(timePoint now) {
  if (connection_.limit.blocked(now)) return false;
  if (connection_.lockoutOver(status_, now)) status_ = statusWaiting;
  return ready_ && !peer_;
}

connectionManager::attemptStart engine::attemptSettings() {
  mutexLock lock(mu_);
  if (!canTry(deps_.now())) return {std::nullopt, connection_.changes};
  return {cfg_, connection_.changes};
}

// A pass that began before the engine was ready, or with the old settings,
// would otherwise hold the first dial back by a whole pause.
void engine::pauseUnlessChanged(uint64_t seen, std::chrono::milliseconds d, const std::stop_token& stop) {
  mutexLock lock(mu_);
  loopWake_.wait_for(mu_, stop, d, [&]() REQUIRES(mu_) { return connection_.changes != seen; });
}

void engine::wakeConnectionLoop() {
  ++connection_.changes;
  loopWake_.notify_all();
}

// A failure made with settings since replaced, or while a link is up, is
// not counted.
void engine::pairingFailed(const Config& attempt, std::chrono::milliseconds lockout) {
  mutexLock lock(mu_);
  if (cfg_ != attempt || peer_) return;
  status_ = connection_.failed(deps_.now(), lockout);
}

// The attempt still stands when the engine is ready, no other link is
// current and the settings are those of the attempt.
bool engine::accept(const std::shared_ptr<link>& l, const Config& attempt) {
  mutexLock lock(mu_);
  if (peer_ || !ready_ || cfg_ != attempt) return false;
  connection_.limit = {};
  peer_ = l;
  deps_.timer.linkCurrent(true);
  return true;
}

void engine::dropIfCurrent(const link& l) {
  mutexLock lock(mu_);
  if (peer_.get() == &l) drop();
}

void engine::toggle() {
  if (!peer_) return;
  if (sending_) {
    restore();
    return;
  }
  resetRemote();
  setSending(queue(Event{kindTakeControl}));
}

void engine::restore() {
  if (sending_) queue(Event{kindRelease});
  stopSending();
  if (receiving_) {
    queue(Event{kindStopSending});
    resetRemote();
  }
}

void engine::stopSending() {
  edge_.active = false;
  edge_.armed = false;
  resetPointer();
  setSending(false);
  swallowed_.stopForwarding();
}

void engine::setSending(bool on) { sending_ = on; }

void engine::resetRemote() {
  if (receiving_) {
    edge_.armed = false;
    deps_.emit(Event{kindRelease});
    if (away_) releasedAway_.add(remoteHeld_);
  }
  remoteHeld_.clear();
  receiving_ = false;
}

void engine::releaseForwarded() {
  if (!sending_) return;
  // A copy: a full queue drops the link, which changes the flags.
  const codeSet forwarded = swallowed_.forwardedCodes();
  for (int32_t code : codeSet::all)
    if (forwarded.has(code)) queue(releaseOf(code));
}

void engine::trackRemote(const Event& ev) {
  if (ev.Kind != kindKey && ev.Kind != kindButton) return;
  const int32_t code = codeOf(ev);
  if (ev.B != 0) {
    remoteHeld_.add(code);
  } else {
    remoteHeld_.remove(code);
    if (away_) releasedAway_.add(code);
  }
}

bool engine::queue(const Event& ev) {
  if (pointer_.probe != 0) useCompatibility();
  if (!flushPointer()) return false;
  if (!sending_ && ev.Kind != kindTakeControl && ev.Kind != kindStopSending) return false;
  return enqueue(ev);
}

bool engine::enqueue(const Event& ev) {
  if (!peer_) return false;
  if (peer_->put(ev)) return true;
  drop();
  return false;
}

}  // namespace quillmere
