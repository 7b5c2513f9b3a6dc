#include "edge/edge.h"

#include <algorithm>
#include <tuple>

#include "core/engine.h"

namespace quillmere {

namespace {

constexpr int32_t triggerDepth = 2;  // pixel lines at the edge that cross
constexpr int32_t landingDepth = 10;
constexpr int32_t arrangedVertically = 3;  // our heartbeat code once stacked
constexpr int32_t minSideCode = -2, maxSideCode = 2;

int32_t clampTo(int64_t v, int32_t size) { return int32_t(std::clamp<int64_t>(v, 0, size - 1)); }

// Whether a motion across the edge heads the way `side` points.
bool toward(int32_t side, int32_t delta) { return side > 0 ? delta > 0 : side < 0 && delta < 0; }

}  // namespace

int32_t mapHeight(int32_t v, int32_t from, int32_t to) {
  if (from < 2) return 0;
  const int64_t span = from - 1;
  return int32_t((std::clamp<int64_t>(v, 0, span) * (to - 1) + span / 2) / span);
}

int32_t landing(int32_t s, int32_t size) { return s > 0 ? landingDepth : size - 1 - landingDepth; }

void engine::resize(int32_t w, int32_t h) {
  mutexLock lock(mu_);
  edge_.local = {w, h};
}

Event engine::heartbeat() {
  mutexLock lock(mu_);
  if (!edge_.local.valid()) return Event{kindHeartbeat};
  const int32_t code = edge_.vertical() ? arrangedVertically : 0;
  return Event{kindHeartbeat, heartbeatMagic + code, edge_.local.w << 16 | edge_.local.h};
}

void engine::advertise(const Event& ev) {
  const int32_t w = ev.B >> 16;
  const int32_t h = ev.B & 0xFFFF;
  const int64_t code = int64_t(ev.A) - heartbeatMagic;
  if (!screen{w, h}.valid() || code < minSideCode || code > maxSideCode) return;
  edge_.remote = {w, h};
  edge_.side = int32_t(-code);
}

bool engine::cross(int32_t x, int32_t y, int32_t dx, int32_t dy) {
  if (sending_ || !peer_ || !ready_ || edge_.side == sideNone || !edge_.local.valid() ||
      !edge_.remote.valid())
    return false;
  const auto [localAlong, localAcross] = edge_.dimensions(edge_.local);
  const auto [remoteAlong, remoteAcross] = edge_.dimensions(edge_.remote);
  const auto [along, across] = edge_.axes(x, y);
  const int32_t delta = edge_.vertical() ? dy : dx;

  if (inArmingBand(across, localAcross)) {
    edge_.armed = true;
    return false;
  }
  if (!edge_.armed || !held_.empty() || !remoteHeld_.empty()) return false;
  if (along < 0 || along >= localAlong || !toward(edge_.side, delta)) return false;
  if (edge_.side > 0 ? across < localAcross - triggerDepth : across > triggerDepth - 1) return false;

  resetRemote();
  std::tie(edge_.x, edge_.y) = edge_.axes(mapHeight(along, localAlong, remoteAlong),
                                       landing(edge_.side, remoteAcross));
  if (!enqueue(Event{kindTakeControl})) return false;
  if (!enqueue(Event{kindPosition, edge_.x, edge_.y})) return false;
  edge_.armed = false;
  edge_.active = true;
  setSending(true);
  return true;
}

bool engine::sendMove(int32_t dx, int32_t dy) {
  if (!edge_.active) return enqueue(Event{kindMove, dx, dy});
  edge_.x = clampTo(int64_t(edge_.x) + dx, edge_.remote.w);
  edge_.y = clampTo(int64_t(edge_.y) + dy, edge_.remote.h);
  const auto [along, across] = edge_.axes(edge_.x, edge_.y);
  const auto [remoteAlong, remoteAcross] = edge_.dimensions(edge_.remote);
  const auto [localAlong, localAcross] = edge_.dimensions(edge_.local);
  const int32_t delta = edge_.vertical() ? dy : dx;

  const bool onSharedEdge = edge_.side > 0 ? across == 0 : across == remoteAcross - 1;
  if (!held_.empty() || !toward(-edge_.side, delta) || !onSharedEdge)
    return enqueue(Event{kindPosition, edge_.x, edge_.y});

  const auto [lx, ly] = edge_.axes(mapHeight(along, remoteAlong, localAlong),
                                  landing(-edge_.side, localAcross));
  enqueue(Event{kindRelease});  // a full queue drops the link; the pointer still comes home
  stopSending();
  deps_.emit(Event{kindPosition, lx, ly});
  return true;
}

}  // namespace quillmere
