#include "base/hex.h"

#include <cstdint>

namespace quillmere {

std::string hexText(const void* bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace quillmere
