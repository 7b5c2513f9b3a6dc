// The settings record, its two validity tests (the address one with the
// address literals) and the settings file with the pairing code protected
// at rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/error.h"
#include "core/protector.h"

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
// The reading rules of the file; none when the text is not one JSON object.
std::optional<Config> decodeConfig(std::string_view text, protector& p);
// The file itself; a failure's text is the path and the system's own words
// for the error. Never fails: an unusable code is cleared and the file
// rewritten, and a malformed file's bytes are first kept beside it as
// settings.json.bad.
Config readConfig(const settingsFile& file);
result<> save(const settingsFile& file, const Config& cfg);

}  // namespace quillmere
