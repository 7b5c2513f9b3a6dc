// The settings file on disk: read once at start, replaced whole through a
// temporary file on every save.
#include <fstream>

#include "base/text.h"
#include "core/owner_file.h"
#include "core/settings.h"
#include "pairing/exchange.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system_error.h"

namespace quillmere {

namespace fs = std::filesystem;

std::optional<std::string> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) data.append(chunk, size_t(in.gcount()));
  if (in.bad()) return std::nullopt;
  return data;
}

namespace {

// Creates the directory and its missing parents, each owner-only.
result<> makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  if (const auto parent = dir.parent_path(); parent != dir) {
    if (auto r = makeDirs(parent); !r) return r;
  }
  ec = makeOwnerDirectory(dir);
  // Lost a race with another creator.
  if (!ec || fs::is_directory(dir)) return {};
  return systemFailure(ec, {pathText(dir)});
}

}  // namespace

result<> writeOwnerOnly(const fs::path& p, std::string_view bytes) {
  if (const std::error_code ec = writeOwnerFile(p, bytes)) return systemFailure(ec, {pathText(p)});
  return {};
}

fs::path configPath() { return userConfigDirectory() / "Quillmere" / "settings.json"; }

Config readConfig(const settingsFile& file) {
  Config cfg;
  const std::optional<std::string> text = readWhole(file.path);
  std::optional<Config> decoded = text ? decodeConfig(*text, *file.protect) : std::nullopt;
  if (decoded) cfg = std::move(*decoded);
  if (!valid(cfg.Secret)) {
    cfg.Secret.clear();
    cfg.Swap = false;
    // A malformed file is replaced by the zero record, but its bytes stay
    // beside it for the user to recover; when they cannot, it is not replaced.
    auto aside = file.path;
    aside += ".bad";
    if (!text || decoded || writeOwnerOnly(aside, *text))
      (void)save(file, cfg);  // a failed write at start changes nothing in memory
  }
  return cfg;
}

result<> save(const settingsFile& file, const Config& cfg) {
  if (auto r = makeDirs(file.path.parent_path()); !r) return r;
  const auto text = encodeConfig(cfg, *file.protect);
  if (!text) return std::unexpected(text.error());
  auto tmp = file.path;
  tmp += ".tmp";
  if (auto r = writeOwnerOnly(tmp, *text); !r) return r;
  if (const std::error_code ec = moveFile(tmp, file.path)) return systemFailure(ec, {pathText(file.path)});
  return {};
}

}  // namespace quillmere
