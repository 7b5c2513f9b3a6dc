// The settings record and its file: the byte-exact form with the pairing
// code protected at rest, the reading rules, and the file on disk. (The
// peer address is tested by base/address.h, the code by the pairing.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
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

// The user's configuration directory joined with Quillmere/settings.json.
std::filesystem::path configPath();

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
