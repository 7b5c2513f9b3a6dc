// UTF-8 texts to and from the UTF-16 of the Windows calls.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace quillmere
