#include "base/address.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace quillmere {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text form: up to eight hex words of at most four digits, one "::"
// standing for at least one zero word, and an optional dotted tail in place
// of the last two words. No zone, no brackets.
std::optional<std::array<uint8_t, 16>> parseV6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && i < 16) {
    size_t n = 0;
    unsigned word = 0;
    while (n < s.size() && hexValue(s[n]) >= 0) {
      if (n == 4) return std::nullopt;
      word = word << 4 | unsigned(hexValue(s[n++]));
    }
    if (n < s.size() && s[n] == '.') {
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      const auto v4 = parseDotted(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + i);
      i += 4;
      s = {};
      break;
    }
    if (n == 0) return std::nullopt;
    ip[i] = uint8_t(word >> 8);
    ip[i + 1] = uint8_t(word);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = int(i);
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const size_t gap = 16 - i;
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + i, ip.end());
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + gap, 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;
  }
  return ip;
}

// The IPv4 value of an address literal: dotted, or IPv4-mapped IPv6.
std::optional<ipv4> ipv4Value(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return parseDotted(host);
  const auto ip = parseV6(host);
  if (!ip) return std::nullopt;
  for (size_t k = 0; k < 10; ++k)
    if ((*ip)[k] != 0) return std::nullopt;
  if ((*ip)[10] != 0xff || (*ip)[11] != 0xff) return std::nullopt;
  return ipv4{(*ip)[12], (*ip)[13], (*ip)[14], (*ip)[15]};
}
}  // namespace

std::optional<ipv4> parseDotted(std::string_view s) {
  ipv4 out{};
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 3 && isDigit(s[n])) v = v * 10 + (s[n++] - '0');
    if (n == 0 || (n > 1 && s[0] == '0') || v > 255) return std::nullopt;
    out[part] = uint8_t(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

bool localOnly(std::string_view host) {
  const auto ip = ipv4Value(host);
  if (!ip) return false;
  const uint8_t a = (*ip)[0], b = (*ip)[1];
  return a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254) || a == 127;
}

std::string ipv4Text(std::string_view host) {
  const auto ip = ipv4Value(host);
  if (!ip) return {};
  return std::to_string((*ip)[0]) + '.' + std::to_string((*ip)[1]) + '.' + std::to_string((*ip)[2]) + '.' +
         std::to_string((*ip)[3]);
}

}  // namespace quillmere
