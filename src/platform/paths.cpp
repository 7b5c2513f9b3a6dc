#include "platform/paths.h"

#include "base/text.h"

namespace quillmere {

std::string programFileName() {
  result<std::filesystem::path> exe = installedPath();
  return exe ? pathText(exe->filename()) : std::string();
}

}  // namespace quillmere
