// Screen geometry, heartbeats and the edge crossing: the decisions on the
// crossing record alone, each returning what goes to the peer or to this
// screen. The engine holds the record under its lock and does the queueing.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/event.h"

namespace quillmere {

struct screen {
  int32_t w = 0;
  int32_t h = 0;
  bool valid() const { return w >= 100 && w <= 32767 && h >= 100 && h <= 32767; }
};

// Side codes: where the peer's screen lies as seen from here.
constexpr int32_t sideRight = 1, sideLeft = -1, sideBelow = 2, sideAbove = -2, sideNone = 0;
constexpr int32_t heartbeatMagic = 0x514D0001;

// Across-the-edge positions at least this far inside both edges arm the
// crossing; so do received positions there while receiving.
constexpr int32_t armingMargin = 5;
inline bool inArmingBand(int32_t across, int32_t size) {
  return across >= armingMargin && across < size - armingMargin;
}

struct crossing {
  screen local;
  screen remote;
  int32_t side = 0;
  bool active = false;
  int32_t x = 0;
  int32_t y = 0;
  bool armed = false;

  bool vertical() const { return side == sideBelow || side == sideAbove; }
  // (x, y) -> (along, across) and back.
  std::pair<int32_t, int32_t> axes(int32_t p, int32_t q) const {
    return vertical() ? std::pair{p, q} : std::pair{q, p};
  }
  // (length along the edge, length across it).
  std::pair<int32_t, int32_t> dimensions(screen s) const { return axes(s.w, s.h); }

  // This screen's heartbeat: its size and arrangement, or zeros while the
  // size is not valid.
  Event heartbeat() const;
  // Takes the peer's screen and side from its heartbeat when they are valid.
  void advertise(const Event& ev);
  // A motion to (x, y) by (dx, dy) on this screen while control is here and
  // the crossing has both screens and a side; `idle` says no key or button
  // is down on either machine. Arms the edge inside the band; true when the
  // motion crosses: the crossing is then active, and peerPosition() is the
  // position the peer gets after the take-over. Inline up to the arming,
  // where nearly every motion ends, on the hook's path.
  bool enter(int32_t x, int32_t y, int32_t dx, int32_t dy, bool idle) {
    if (side == sideNone || !local.valid() || !remote.valid()) return false;
    if (inArmingBand(vertical() ? y : x, vertical() ? local.h : local.w)) {
      armed = true;
      return false;
    }
    return armed && idle && overTheEdge(x, y, dx, dy);
  }
  // The tracked position on the peer's screen, as the peer gets it.
  Event peerPosition() const { return Event{kindPosition, x, y}; }
  // A motion by (dx, dy) while sending. What goes to the peer: the relative
  // move when not active, else the tracked position; or, pushed back over
  // the shared edge while `idle`, the release, with `home` the position this
  // screen takes (the crossing then ends with sending).
  struct step {
    Event toPeer;
    std::optional<Event> home;
  };
  step move(int32_t dx, int32_t dy, bool idle);

 private:
  // The rest of enter() for an armed motion outside the band with nothing held.
  bool overTheEdge(int32_t x, int32_t y, int32_t dx, int32_t dy);
};

int32_t mapHeight(int32_t v, int32_t from, int32_t to);
int32_t landing(int32_t s, int32_t size);

}  // namespace quillmere
