// Files for their owner's eyes only, as the settings file and the native
// key file are kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmere {

// The file's whole content; none when it cannot be read.
std::optional<std::string> readWhole(const std::filesystem::path& p);
// Creates or truncates the file, owner read and write only, and writes it whole.
result<> writeOwnerOnly(const std::filesystem::path& p, std::string_view bytes);

}  // namespace quillmere
