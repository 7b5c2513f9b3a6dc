#include "platform/paths.h"

#include <cstdlib>
#include <string>

#include "platform/system_error.h"

namespace quillmere {

namespace fs = std::filesystem;

result<fs::path> installedPath() {
  constexpr const char* self = "/proc/self/exe";
  std::error_code ec;
  fs::path exe = fs::read_symlink(self, ec);
  if (ec) return systemFailure(ec, {"readlink", self});
  return exe;
}

fs::path userConfigDirectory() {
  // A relative XDG_CONFIG_HOME is invalid by its own rules and ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  return {};
}

}  // namespace quillmere
