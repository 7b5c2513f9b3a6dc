// Deterministic sealing for the settings tests and the settings fuzz target,
// so that file texts can be written out in full: "sealed:" and the code.
#pragma once

#include <string>
#include <string_view>

#include "core/protector.h"

namespace quillmere::test_support {

struct fakeProtector : protector {
  result<std::string> protect(std::string_view plain) override { return "sealed:" + std::string(plain); }
  result<std::string> unprotect(std::string_view sealed) override {
    if (!sealed.starts_with("sealed:")) return fail("not sealed here");
    return std::string(sealed.substr(7));
  }
};

}  // namespace quillmere::test_support
