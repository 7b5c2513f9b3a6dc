// The settings record, its two validity tests and the settings file with the
// pairing code protected at rest.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmere {

struct Config {
  int64_t Layout = 0;
  std::string Host;
  std::string Secret;
  bool Swap = false;
  int64_t PointerSpeed = 0;
  bool operator==(const Config&) const = default;
};

// Exactly six ASCII digits.
bool valid(std::string_view code);
// Equal texts when ASCII letters are compared without case (the readers'
// rule for member names).
bool equalsFolded(std::string_view a, std::string_view b);
// A private, link-local or loopback IPv4 literal (dotted, or ::ffff: mapped).
bool localOnly(std::string_view host);
// The IPv4 address a host text carries, when it passes localOnly-style
// parsing (dotted or IPv4-mapped), in dotted form; empty otherwise.
std::string ipv4Text(std::string_view host);

// Protects the pairing code at rest, per user.
class protector {
 public:
  virtual ~protector() = default;
  virtual result<std::string> protect(std::string_view plain) = 0;
  virtual result<std::string> unprotect(std::string_view sealed) = 0;
};
// The native form: libsodium secretbox under a random key kept in a 0600
// file next to the settings, created on first use.
std::unique_ptr<protector> fileKeyProtector(std::filesystem::path keyFile);

// The user's configuration directory joined with Quillmere/settings.json.
std::filesystem::path configPath();
// A path as UTF-8 text, for messages.
std::string pathText(const std::filesystem::path& p);

struct settingsFile {
  std::filesystem::path path;
  protector* protect;
};
// The byte-exact file form, with the code in protected form.
result<std::string> encodeConfig(const Config& cfg, protector& p);
// The reading rules of the file; never fails (malformed text gives zero).
Config decodeConfig(std::string_view text, protector& p);
Config readConfig(const settingsFile& file);
result<> save(const settingsFile& file, const Config& cfg);

}  // namespace quillmere
