// The group steps that both halves of the exchange take: the generator from
// the code, the secret scalar, the transcript key, and the wiping of
// secrets. The initiator's half and the responder's are built apart.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "pairing/exchange.h"

namespace quillmere::cpace {

constexpr size_t saltSize = sizeof(pairingDraws::salt);
using point = std::array<uint8_t, crypto_core_ristretto255_BYTES>;
using scalar = std::array<uint8_t, crypto_core_ristretto255_SCALARBYTES>;

// Clears a secret when it goes out of scope.
class wipe {
 public:
  explicit wipe(std::span<uint8_t> s) : s_(s) {}
  ~wipe() { sodium_memzero(s_.data(), s_.size()); }
  wipe(const wipe&) = delete;
  wipe& operator=(const wipe&) = delete;

 private:
  std::span<uint8_t> s_;
};

result<> cryptoReady();
// A uniformly random scalar.
result<scalar> randomScalar();
// G: HKDF-SHA-256 (ikm the code, the salt, info the context) to 64 bytes,
// mapped to the group.
result<point> generator(std::string_view code, std::span<const uint8_t> salt,
                        const std::array<uint8_t, 80>& context);
// HMAC-SHA-256 keyed by the transcript (message A, then message B) over K.
result<key32> transcriptKey(const messageA& a, const key32& b, const point& k);

}  // namespace quillmere::cpace
