// Where the system keeps the program and the user's configuration.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace quillmere {

// The running program's own executable file.
result<std::filesystem::path> installedPath();
// Its file name without the folder, as UTF-8; empty when the system cannot
// tell the path.
std::string programFileName();
// The user's configuration directory (XDG_CONFIG_HOME or ~/.config here,
// AppData on Windows); empty when the environment names none.
std::filesystem::path userConfigDirectory();

}  // namespace quillmere
