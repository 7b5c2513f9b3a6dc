// Host literals: dotted IPv4, and the IPv6 text form for IPv4-mapped
// addresses; the peer's address setting is tested with them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// A private, link-local or loopback IPv4 literal (dotted, or ::ffff: mapped).
bool localOnly(std::string_view host);
// The IPv4 address a host text carries, when it passes localOnly-style
// parsing (dotted or IPv4-mapped), in dotted form; empty otherwise.
std::string ipv4Text(std::string_view host);

using ipv4 = std::array<uint8_t, 4>;
// Dotted decimal alone: four parts of 0..255, no leading zeros, nothing else.
std::optional<ipv4> parseDotted(std::string_view s);

}  // namespace quillmere
