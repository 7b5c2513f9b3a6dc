// Telling well-formed UTF-8 from bytes that are not, for the settings
// file's writer and reader, which repair what is not.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmere {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
size_t utf8Length(std::string_view s, size_t i);

// U+FFFD, what a byte of invalid UTF-8 is read and written as.
constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

}  // namespace quillmere
