// Starting another program and letting go of it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace quillmere {

// Starts `exe` with `argument` as its only argument and lets go of it; the
// failure reads in the system's own words.
result<> startProcess(const std::filesystem::path& exe, std::string_view argument);

}  // namespace quillmere
