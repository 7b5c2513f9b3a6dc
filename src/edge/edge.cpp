#include "edge/edge.h"

#include <algorithm>
#include <tuple>

#include "core/engine.h"

namespace quillmere {

namespace {

constexpr int32_t triggerDepth = 2;  // pixel lines at the edge that cross
constexpr int32_t landingDepth = 10;
constexpr int32_t arrangedVertically = 3;  // our heartbeat code once stacked
constexpr int32_t minCode = -2, maxCode = 2;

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
  std::lock_guard lock(mu);
  edge.local = {w, h};
}

Event engine::heartbeat() {
  std::lock_guard lock(mu);
  if (!edge.local.valid()) return Event{kindHeartbeat};
  const int32_t code = edge.vertical() ? arrangedVertically : 0;
  return Event{kindHeartbeat, heartbeatMagic + code, edge.local.w << 16 | edge.local.h};
}

void engine::advertise(const Event& ev) {
  const int32_t w = ev.B >> 16;
  const int32_t h = ev.B & 0xFFFF;
  const int64_t code = int64_t(ev.A) - heartbeatMagic;
  if (!screen{w, h}.valid() || code < minCode || code > maxCode) return;
  edge.remote = {w, h};
  edge.side = int32_t(-code);
}

bool engine::cross(int32_t x, int32_t y, int32_t dx, int32_t dy) {
  if (sending || !peer || !ready || edge.side == sideNone || !edge.local.valid() ||
      !edge.remote.valid())
    return false;
  const auto [localAlong, localAcross] = edge.dimensions(edge.local);
  const auto [remoteAlong, remoteAcross] = edge.dimensions(edge.remote);
  const auto [along, across] = edge.axes(x, y);
  const int32_t delta = edge.vertical() ? dy : dx;

  if (inArmingBand(across, localAcross)) {
    edge.armed = true;
    return false;
  }
  if (!edge.armed || !held.empty() || !remoteHeld.empty()) return false;
  if (along < 0 || along >= localAlong || !toward(edge.side, delta)) return false;
  if (edge.side > 0 ? across < localAcross - triggerDepth : across > triggerDepth - 1) return false;

  resetRemote();
  std::tie(edge.x, edge.y) = edge.axes(mapHeight(along, localAlong, remoteAlong),
                                       landing(edge.side, remoteAcross));
  if (!enqueue(Event{kindTakeControl})) return false;
  if (!enqueue(Event{kindPosition, edge.x, edge.y})) return false;
  edge.armed = false;
  edge.active = true;
  sending = true;
  return true;
}

bool engine::sendMove(int32_t dx, int32_t dy) {
  if (!edge.active) return enqueue(Event{kindMove, dx, dy});
  edge.x = clampTo(int64_t(edge.x) + dx, edge.remote.w);
  edge.y = clampTo(int64_t(edge.y) + dy, edge.remote.h);
  const auto [along, across] = edge.axes(edge.x, edge.y);
  const auto [remoteAlong, remoteAcross] = edge.dimensions(edge.remote);
  const auto [localAlong, localAcross] = edge.dimensions(edge.local);
  const int32_t delta = edge.vertical() ? dy : dx;

  const bool onSharedEdge = edge.side > 0 ? across == 0 : across == remoteAcross - 1;
  if (!held.empty() || !toward(-edge.side, delta) || !onSharedEdge)
    return enqueue(Event{kindPosition, edge.x, edge.y});

  const auto [lx, ly] = edge.axes(mapHeight(along, remoteAlong, localAlong),
                                  landing(-edge.side, localAcross));
  enqueue(Event{kindRelease});  // a full queue drops the link; the pointer still comes home
  stopSending();
  deps.emit(Event{kindPosition, lx, ly});
  return true;
}

}  // namespace quillmere
