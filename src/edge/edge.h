// Screen geometry, heartbeats and the edge crossing. The engine operations
// that use these (resize, heartbeat, advertise, cross, sendMove) live in
// edge.cpp.
#pragma once

#include <cstdint>
#include <utility>

namespace quillmere {

struct screen {
  int32_t w = 0;
  int32_t h = 0;
  bool valid() const { return w >= 100 && w <= 32767 && h >= 100 && h <= 32767; }
};

// Side codes: where the peer's screen lies as seen from here.
constexpr int32_t sideRight = 1, sideLeft = -1, sideBelow = 2, sideAbove = -2, sideNone = 0;
constexpr int32_t heartbeatMagic = 0x514D0001;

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
};

// Across-the-edge positions at least this far inside both edges arm the
// crossing; so do received positions there while receiving.
constexpr int32_t armingMargin = 5;
inline bool inArmingBand(int32_t across, int32_t size) {
  return across >= armingMargin && across < size - armingMargin;
}

int32_t mapHeight(int32_t v, int32_t from, int32_t to);
int32_t landing(int32_t s, int32_t size);

}  // namespace quillmere
