// The event record and its 9-byte wire frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmere {

// The kind byte of a frame. Scoped, so that a kind never mixes silently with
// a number; a received byte outside the list is still representable.
enum class frameKind : uint8_t {
  kindHeartbeat = 0,
  kindTakeControl = 1,
  kindRelease = 2,
  kindKey = 3,
  kindMove = 4,
  kindButton = 5,
  kindWheel = 6,
  kindStopSending = 7,
  kindPosition = 8,
};
using enum frameKind;

struct Event {
  frameKind Kind = kindHeartbeat;
  int32_t A = 0;
  int32_t B = 0;
  bool operator==(const Event&) const = default;
};

// The port the peer listens on.
constexpr uint16_t peerPort = 47829;

constexpr size_t frameSize = 9;
using frame = std::array<uint8_t, frameSize>;

// The largest motion or wheel step a frame carries, either sign: the peer
// refuses 32768 in either direction.
constexpr int32_t maxDelta = 32767;
inline bool inDelta(int64_t v) { return v >= -maxDelta && v <= maxDelta; }

// Big-endian: Kind, then A, then B.
void encode(const Event& ev, uint8_t* out);
Event decode(const uint8_t* in);
const char* kindName(frameKind kind);  // "kindMove", or "kind(42)" style for others

}  // namespace quillmere
