// The pairing code at rest on the native build: libsodium's secretbox under
// a key file that only the user may read.
#include <sodium.h>

#include <algorithm>
#include <array>

#include "base/hex.h"
#include "base/text.h"
#include "core/owner_file.h"
#include "core/protector.h"
#include "core/settings.h"
#include "platform/system_error.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

using secretKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

class fileKey final : public protector {
 public:
  explicit fileKey(fs::path keyFile) : keyFile_(std::move(keyFile)) {}

  result<std::string> protect(std::string_view plain) override {
    secretKey key;
    if (auto r = loadKey(key, true); !r) return std::unexpected(r.error());
    std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), nonce, key.data());
    sodium_memzero(key.data(), key.size());
    return sealed;
  }

  result<std::string> unprotect(std::string_view sealed) override {
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
      return fail("the protected code is too short");
    secretKey key;
    if (auto r = loadKey(key, false); !r) return std::unexpected(r.error());
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string plain(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                              nonce + crypto_secretbox_NONCEBYTES,
                                              sealed.size() - crypto_secretbox_NONCEBYTES, nonce, key.data());
    sodium_memzero(key.data(), key.size());
    if (rc != 0) return fail("the protected code does not open with this key");
    return plain;
  }

 private:
  // Reads the key; with `create`, a missing key file is made first. A new key
  // is written whole under a unique name and then linked into place, which
  // fails when the file exists: two processes never replace each other's
  // key, and nobody reads a half-written one.
  result<> loadKey(secretKey& key, bool create) {
    if (sodium_init() < 0) return fail("the cryptography library did not start");
    std::error_code ec;
    if (create && !fs::exists(keyFile_, ec)) {
      crypto_secretbox_keygen(key.data());
      std::array<unsigned char, 8> tag;
      randombytes_buf(tag.data(), tag.size());
      auto fresh = keyFile_;
      // Appended piece by piece: GCC 12 at -O3 takes "." + text for an
      // overlapping copy (a false -Werror=restrict).
      fresh += ".";
      fresh += hexText(tag.data(), tag.size()) + ".new";
      auto written = writeOwnerOnly(fresh, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
      sodium_memzero(key.data(), key.size());
      if (!written) return written;
      fs::create_hard_link(fresh, keyFile_, ec);
      std::error_code ignored;
      fs::remove(fresh, ignored);
      if (ec && ec != std::errc::file_exists) return systemFailure(ec, {pathText(keyFile_)});
    }
    const auto data = readWhole(keyFile_);
    if (!data)
      return systemFailure(std::make_error_code(std::errc::no_such_file_or_directory), {pathText(keyFile_)});
    if (data->size() != key.size()) return fail(pathText(keyFile_) + ": the key file has the wrong size");
    std::copy(data->begin(), data->end(), key.begin());
    return {};
  }

  fs::path keyFile_;
};
}  // namespace

std::unique_ptr<protector> fileKeyProtector(fs::path keyFile) { return std::make_unique<fileKey>(std::move(keyFile)); }

}  // namespace quillmere
