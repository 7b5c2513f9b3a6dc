#include <string>

#include "base/event.h"

namespace quillmere {

namespace {

void put32(int32_t v, uint8_t* out) {
  const auto u = static_cast<uint32_t>(v);
  out[0] = uint8_t(u >> 24);
  out[1] = uint8_t(u >> 16);
  out[2] = uint8_t(u >> 8);
  out[3] = uint8_t(u);
}

int32_t get32(const uint8_t* in) {
  return static_cast<int32_t>(uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]));
}

}  // namespace

void encode(const Event& ev, uint8_t* out) {
  out[0] = uint8_t(ev.Kind);
  put32(ev.A, out + 1);
  put32(ev.B, out + 5);
}

Event decode(const uint8_t* in) { return Event{frameKind(in[0]), get32(in + 1), get32(in + 5)}; }

const char* kindName(frameKind kind) {
  // Built once so every kind, known or not, has a text that lives forever.
  static const std::array<std::string, 256> names = [] {
    std::array<std::string, 256> n;
    for (size_t k = 0; k < n.size(); ++k) n[k] = "kind(" + std::to_string(k) + ")";
    n[size_t(kindHeartbeat)] = "kindHeartbeat";
    n[size_t(kindTakeControl)] = "kindTakeControl";
    n[size_t(kindRelease)] = "kindRelease";
    n[size_t(kindKey)] = "kindKey";
    n[size_t(kindMove)] = "kindMove";
    n[size_t(kindButton)] = "kindButton";
    n[size_t(kindWheel)] = "kindWheel";
    n[size_t(kindStopSending)] = "kindStopSending";
    n[size_t(kindPosition)] = "kindPosition";
    return n;
  }();
  return names[size_t(kind)].c_str();
}

}  // namespace quillmere
