// The program's version, its window titles, the single-instance decision and
// the refusal beside another version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

// QUILLMERE_VERSION comes from the build's project line, the one place the
// version is written.
inline constexpr std::string_view version = QUILLMERE_VERSION;
inline constexpr std::string_view windowClass = "Quillmere_1_main";
inline constexpr std::string_view windowTitle = "Quillmere " QUILLMERE_VERSION "  ·  双机键鼠";
// The older generation's title; such a copy is asked to exit.
inline constexpr std::string_view olderTitle = "Quillmere  ·  双机键鼠";
inline constexpr std::string_view afterUpdateArg = "--after-update";

enum class instanceOutcome : int { instanceStart = 0, instanceActivate = 1, instanceRefuse = 2 };
using enum instanceOutcome;

// `found` is the handle of a window of the class (0 for none), `title` its
// title; `stopOlder` asks an older copy to exit and tells whether it did.
instanceOutcome selectWindow(uintptr_t found, std::string_view title, const std::function<bool()>& stopOlder);

// The alert for a refused start; it names the program's own file, `fileName`
// (the name it runs under, which an update keeps and a user may change), and
// the shipped name when the system could not tell it (empty).
std::string refusalText(std::string_view fileName);

}  // namespace quillmere
