/*
 * Decides when the pointer leaves this screen for the peer's and when it returns, working on a
 * position split into a part along the shared edge and a part across it. A heartbeat from the peer
 * supplies its size and side. A crossing then sets the tracked position, and move() advances it,
 * clamped to the peer's screen, until a push back over the shared edge yields a release and a home
 * position.
 */
#include "edge/edge.h"

#include <algorithm>
#include <tuple>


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

// Scales a position between edge lengths, rounding to nearest, so both ends meet: with 1080 to
// 1440, 0 gives 0, 540 gives 720 and 1079 gives 1439.
int32_t mapHeight(int32_t v, int32_t from, int32_t to) {
  if (from < 2) return 0;
  const int64_t span = from - 1;
  return int32_t((std::clamp<int64_t>(v, 0, span) * (to - 1) + span / 2) / span);
}

// Lands deeper than armingMargin, so a pointer coming home is already inside the arming band.
int32_t landing(int32_t s, int32_t size) { return s > 0 ? landingDepth : size - 1 - landingDepth; }

Event crossing::heartbeat() const {
  if (!local.valid()) return Event{kindHeartbeat};
  const int32_t code = vertical() ? arrangedVertically : 0;
  return Event{kindHeartbeat, heartbeatMagic + code, local.w << 16 | local.h};
}

void crossing::advertise(const Event& ev) {
  const int32_t w = ev.B >> 16;
  const int32_t h = ev.B & 0xFFFF;
  const int64_t code = int64_t(ev.A) - heartbeatMagic;
  if (!screen{w, h}.valid() || code < minSideCode || code > maxSideCode) return;
  remote = {w, h};
  // The peer names the side as it sees it, so the sign flips: its 1 becomes -1 here.
  side = int32_t(-code);
}

bool crossing::overTheEdge(int32_t px, int32_t py, int32_t dx, int32_t dy) {
  const auto [localAlong, localAcross] = dimensions(local);
  const auto [remoteAlong, remoteAcross] = dimensions(remote);
  const auto [along, across] = axes(px, py);
  const int32_t delta = vertical() ? dy : dx;
  if (along < 0 || along >= localAlong || !toward(side, delta)) return false;
  // On a 1920 wide screen with the peer at the right, only columns 1918 and 1919 cross.
  if (side > 0 ? across < localAcross - triggerDepth : across > triggerDepth - 1) return false;

  std::tie(x, y) = axes(mapHeight(along, localAlong, remoteAlong), landing(side, remoteAcross));
  armed = false;
  active = true;
  return true;
}

crossing::step crossing::move(int32_t dx, int32_t dy, bool idle) {
  if (!active) return {Event{kindMove, dx, dy}, std::nullopt};
  x = clampTo(int64_t(x) + dx, remote.w);
  y = clampTo(int64_t(y) + dy, remote.h);
  const auto [along, across] = axes(x, y);
  const auto [remoteAlong, remoteAcross] = dimensions(remote);
  const auto [localAlong, localAcross] = dimensions(local);
  const int32_t delta = vertical() ? dy : dx;

  // The position is clamped, so pushing further keeps it on this line.
  const bool onSharedEdge = side > 0 ? across == 0 : across == remoteAcross - 1;
  if (!idle || !toward(-side, delta) || !onSharedEdge) return {Event{kindPosition, x, y}, std::nullopt};

  const auto [lx, ly] = axes(mapHeight(along, remoteAlong, localAlong), landing(-side, localAcross));
  return {Event{kindRelease}, Event{kindPosition, lx, ly}};
}

}  // namespace quillmere
