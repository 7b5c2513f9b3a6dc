// The pairing code at rest: sealed per user before it is written to the
// settings file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmere {

// Protects the pairing code at rest, per user.
class protector {
 public:
  virtual ~protector() = default;
  virtual result<std::string> protect(std::string_view plain) = 0;
  virtual result<std::string> unprotect(std::string_view sealed) = 0;
};
// The native form: libsodium secretbox under a random key kept in a 0600
// file next to the settings, created on first use.
std::unique_ptr<protector> fileKeyProtector(std::filesystem::path keyFile);
// The Windows form: the system's data protection for the current user,
// without any prompt.
std::unique_ptr<protector> userProtector();

}  // namespace quillmere
