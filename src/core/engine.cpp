#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "core/engine.h"
#include "pairing/exchange.h"

namespace quillmere {

const char* const statusWaiting = "等待另一台电脑连接";
const char* const statusConnecting = "正在等待连接…";
const char* const statusDropped = "连接已断开 · 本机可用";
const char* const statusPairFailed = "配对失败 · 请核对配对码";
const char* const statusLockedOut = "配对连续失败 5 次 · 请稍后重试";
const char* const statusCheckMac = "请检查 Mac 权限和连接状态";
const char* const statusUnreachable = "无法连接 %s · 正在重试";
const char* const errBadSettings = "请填写 Mac 的局域网 IPv4 地址和 6 位数字配对码";

namespace {

constexpr int retryFailures = 5;

// The peer's display name and the pieces of the shown status around it.
constexpr const char* peerName = "Mac";
constexpr const char* textNotReady = "请先启用键鼠权限";
constexpr const char* textControlling = "正在控制 ";
constexpr const char* textReceiving = "正在接收 ";
constexpr const char* textReceivingEnd = " 的输入";
constexpr const char* textSlideDown = "已连接 · 向下滑到 ";
constexpr const char* textSlideUp = "已连接 · 向上滑到 ";
constexpr const char* textSlideRight = "已连接 · 向右滑到 ";
constexpr const char* textSlideLeft = "已连接 · 向左滑到 ";
constexpr const char* textF8Only = "已连接 · 仅 F8 切换";
constexpr const char* textUpdatePeer = "已连接 · 仅 F8，请更新";
constexpr const char* textUpdatePeerEnd = "端";

constexpr int32_t keyEsc = 27, keyF8 = 119;
constexpr int32_t keyLeftCtrl = 162, keyRightCtrl = 163, keyLeftAlt = 164, keyRightAlt = 165;
constexpr int32_t buttonBase = 512, buttonCount = 5;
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

}  // namespace

void retryLimit::failed(timePoint now, std::chrono::milliseconds lockout) {
  if (++failures >= retryFailures) {
    until = now + lockout;
    failures = 0;
  }
}

engine::engine(engineDeps d, Config settings) : cfg_(std::move(settings)), deps_(std::move(d)) {
  if (!deps_.closeLater) deps_.closeLater = closeOnThread;
}

snapshotResult engine::snapshot() {
  mutexLock lock(mu_);
  snapshotResult r{cfg_, {}, modeIdle};
  auto withPeer = [&](controlMode mode, const char* head, const char* tail = "") {
    r.status = std::string(head) + peerName + tail;
    r.mode = mode;
  };
  if (!ready_) {
    r.status = textNotReady;
  } else if (peer_ && sending_) {
    withPeer(modeSending, textControlling);
  } else if (peer_ && receiving_) {
    withPeer(modeReceiving, textReceiving, textReceivingEnd);
  } else if (peer_ && edge_.local.valid() && edge_.remote.valid()) {
    if (edge_.side == sideBelow) withPeer(modeLocal, textSlideDown);
    else if (edge_.side == sideAbove) withPeer(modeLocal, textSlideUp);
    else if (edge_.side > 0) withPeer(modeLocal, textSlideRight);
    else if (edge_.side < 0) withPeer(modeLocal, textSlideLeft);
    else {
      r.status = textF8Only;
      r.mode = modeLocal;
    }
  } else if (peer_) {
    withPeer(modeLocal, textUpdatePeer, textUpdatePeerEnd);
  } else {
    if (status_ == statusLockedOut && !limit_.blocked(deps_.now())) status_ = statusWaiting;
    r.status = status_;
  }
  return r;
}

result<> engine::configure(const Config& next) {
  if (!valid(next.Secret) || !localOnly(next.Host)) return fail(errBadSettings);
  if (auto saved = deps_.save(next); !saved) return saved;
  mutexLock lock(mu_);
  drop();
  limit_ = {};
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
    if (deps_.timer) deps_.timer->linkCurrent(false);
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
  if (sending_) {
    // A copy: a full queue drops the link, which changes the flags.
    const codeSet forwarded = swallowed_.forwardedCodes();
    for (int32_t code : codeSet::all)
      if (forwarded.has(code)) queue(releaseOf(code));
  }
  if (takeBack) restore();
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

bool engine::receive(const link* from, const Event& ev) {
  mutexLock lock(mu_);
  if (!peer_ || from != peer_.get()) return false;
  switch (ev.Kind) {
    case kindHeartbeat:
      advertise(ev);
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
