#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "core/engine.h"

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

engine::engine(engineDeps d) : deps(std::move(d)) {
  if (!deps.closeLater) deps.closeLater = closeOnThread;
}

snapshotResult engine::snapshot() {
  std::lock_guard lock(mu);
  snapshotResult r{cfg, {}, modeIdle};
  auto withPeer = [&](controlMode mode, const char* head, const char* tail = "") {
    r.status = std::string(head) + peerName + tail;
    r.mode = mode;
  };
  if (!ready) {
    r.status = textNotReady;
  } else if (peer && sending) {
    withPeer(modeSending, textControlling);
  } else if (peer && receiving) {
    withPeer(modeReceiving, textReceiving, textReceivingEnd);
  } else if (peer && edge.local.valid() && edge.remote.valid()) {
    if (edge.side == sideBelow) withPeer(modeLocal, textSlideDown);
    else if (edge.side == sideAbove) withPeer(modeLocal, textSlideUp);
    else if (edge.side > 0) withPeer(modeLocal, textSlideRight);
    else if (edge.side < 0) withPeer(modeLocal, textSlideLeft);
    else {
      r.status = textF8Only;
      r.mode = modeLocal;
    }
  } else if (peer) {
    withPeer(modeLocal, textUpdatePeer, textUpdatePeerEnd);
  } else {
    if (status == statusLockedOut && !limit.blocked(deps.now())) status = statusWaiting;
    r.status = status;
  }
  return r;
}

result<> engine::configure(const Config& next) {
  if (!valid(next.Secret) || !localOnly(next.Host)) return fail(errBadSettings);
  if (auto saved = deps.save(next); !saved) return saved;
  std::lock_guard lock(mu);
  drop();
  limit = {};
  cfg = next;
  status = statusConnecting;
  return {};
}

void engine::enable(bool on) {
  std::lock_guard lock(mu);
  if (!on && ready) {
    drop();
    held.clear();
    swallowed.clear();
  }
  ready = on;
}

void engine::message(const Config& settings, std::string_view text) {
  std::lock_guard lock(mu);
  if (!peer && cfg == settings) status = text;
}

void engine::drop() {
  if (peer) {
    peer->raiseDone();
    deps.closeLater(std::exchange(peer, nullptr));
    const screen local = edge.local;
    edge = crossing{};
    edge.local = local;
  }
  stopSending();
  resetRemote();
  status = statusDropped;
}

bool engine::capture(const Event& ev) {
  std::lock_guard lock(mu);
  if (edge.active) {
    // Motion gathered so far goes out ahead of this event.
    if (pointer.probe != 0) useCompatibility();
    flushPointer();
  }
  bool entered = false;
  if (ev.Kind == kindKey || ev.Kind == kindButton) {
    const int32_t code = codeOf(ev);
    const bool press = ev.B != 0;
    const bool repeat = held.has(code);
    if (press) held.add(code);
    else held.remove(code);

    if (swallowed.has(code)) {
      const bool forward = swallowed.forwarded(code);
      if (!press) swallowed.erase(code);
      if (forward && sending) queue(ev);
      return true;
    }
    if (!press || repeat || !peer) return false;
    if (code == keyEsc && (held.has(keyLeftCtrl) || held.has(keyRightCtrl)) &&
        (held.has(keyLeftAlt) || held.has(keyRightAlt))) {
      swallowed.enter(code, false);
      restore();
      return true;
    }
    if (code == keyF8) {
      swallowed.enter(code, false);
      toggle();
      return true;
    }
    if (sending) {
      swallowed.enter(code, true);
      entered = true;
    }
  }
  if (!sending) return false;
  if (queue(ev)) return true;
  // The press reaches this machine after all, so its release must too.
  if (entered) swallowed.erase(codeOf(ev));
  return false;
}

void engine::action(bool restoreControl) {
  std::lock_guard lock(mu);
  if (restoreControl) restore();
  else toggle();
}

bool engine::receive(const link* from, const Event& ev) {
  std::lock_guard lock(mu);
  if (!peer || from != peer.get()) return false;
  switch (ev.Kind) {
    case kindHeartbeat:
      advertise(ev);
      return true;
    case kindTakeControl:
      stopSending();
      resetRemote();  // a repeated take-over releases what came before
      receiving = true;
      return true;
    case kindRelease:
      resetRemote();
      return true;
    case kindStopSending:
      stopSending();
      return true;
    case kindKey:
    case kindButton: {
      if (!receiving) return true;
      const uint32_t codeLimit = ev.Kind == kindKey ? 255 : buttonCount - 1;
      if (uint32_t(ev.A) > codeLimit || uint32_t(ev.B) > 1) return false;
      trackRemote(ev);
      deps.emit(ev);
      return true;
    }
    case kindMove:
    case kindWheel:
      if (!receiving) return true;
      if (!inDelta(ev.A) || !inDelta(ev.B)) return false;
      deps.emit(ev);
      return true;
    case kindPosition: {
      if (!receiving) return true;
      if (!edge.local.valid() || ev.A < 0 || ev.A >= positionLimit || ev.B < 0 ||
          ev.B >= positionLimit)
        return false;
      const int32_t x = std::min(ev.A, edge.local.w - 1);
      const int32_t y = std::min(ev.B, edge.local.h - 1);
      const int32_t across = edge.vertical() ? y : x;
      const int32_t size = edge.vertical() ? edge.local.h : edge.local.w;
      if (inArmingBand(across, size)) edge.armed = true;
      deps.emit(Event{kindPosition, x, y});
      return true;
    }
    default:
      return false;
  }
}

void engine::toggle() {
  if (!peer) return;
  if (sending) {
    restore();
    return;
  }
  resetRemote();
  sending = queue(Event{kindTakeControl});
}

void engine::restore() {
  if (sending) queue(Event{kindRelease});
  stopSending();
  if (receiving) {
    queue(Event{kindStopSending});
    resetRemote();
  }
}

void engine::stopSending() {
  edge.active = false;
  edge.armed = false;
  resetPointer();
  sending = false;
  swallowed.stopForwarding();
}

void engine::resetRemote() {
  if (receiving) {
    edge.armed = false;
    deps.emit(Event{kindRelease});
  }
  remoteHeld.clear();
  receiving = false;
}

void engine::trackRemote(const Event& ev) {
  if (ev.Kind != kindKey && ev.Kind != kindButton) return;
  if (ev.B != 0) remoteHeld.add(codeOf(ev));
  else remoteHeld.remove(codeOf(ev));
}

bool engine::queue(const Event& ev) {
  if (pointer.probe != 0) useCompatibility();
  if (!flushPointer()) return false;
  if (!sending && ev.Kind != kindTakeControl && ev.Kind != kindStopSending) return false;
  return enqueue(ev);
}

bool engine::enqueue(const Event& ev) {
  if (!peer) return false;
  if (peer->put(ev)) return true;
  drop();
  return false;
}

}  // namespace quillmere
