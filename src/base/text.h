// Small text helpers that the settings file, the release records and the
// messages about files share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere {

// Equal texts when ASCII letters are compared without case (the JSON
// readers' rule for member names).
bool equalsFolded(std::string_view a, std::string_view b);
// A path as UTF-8 text, for messages.
std::string pathText(const std::filesystem::path& p);

}  // namespace quillmere
