// Bytes as lower-case hexadecimal text, two digits a byte.
#pragma once

#include <cstddef>
#include <string>

namespace quillmere {

std::string hexText(const void* bytes, size_t n);

}  // namespace quillmere
