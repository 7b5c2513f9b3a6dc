// The published form of a package's digest, computed the tests' own way (an
// oracle that shared the program's hex encoder would agree with its faults).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace quillmere::test_support {

// "sha256:" and the lower-case hex digest of `bytes`.
inline std::string digestOf(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string text = "sha256:";
  for (unsigned int i = 0; i < n; ++i) {
    constexpr const char* hex = "0123456789abcdef";
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

}  // namespace quillmere::test_support
