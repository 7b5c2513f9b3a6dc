// The program's version, its window titles and the single-instance decision.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace quillmere {

inline constexpr std::string_view version = "1.3.2";
inline constexpr std::string_view windowClass = "Quillmere_1_main";
inline constexpr std::string_view windowTitle = "Quillmere 1.3.2  ·  双机键鼠";
// The older generation's title; such a copy is asked to exit.
inline constexpr std::string_view olderTitle = "Quillmere  ·  双机键鼠";
inline constexpr std::string_view afterUpdateArg = "--after-update";

enum class instanceOutcome : int { instanceStart = 0, instanceActivate = 1, instanceRefuse = 2 };
using enum instanceOutcome;

// `found` is the handle of a window of the class (0 for none), `title` its
// title; `stopOlder` asks an older copy to exit and tells whether it did.
instanceOutcome selectWindow(uintptr_t found, std::string_view title, const std::function<bool()>& stopOlder);

}  // namespace quillmere
