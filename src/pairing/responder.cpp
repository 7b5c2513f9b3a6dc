// The pairing, the responder's half: the peer answers message A with
// message B from a fresh secret and arrives at the same key.
#include "pairing/responder.h"

#include "pairing/cpace.h"

namespace quillmere {

using namespace cpace;

result<pairingAnswer> answerPairing(std::string_view code, const key32& exporter,
                                    const messageA& a) {
  if (auto r = cryptoReady(); !r) return std::unexpected(r.error());
  const uint8_t* theirs = a.data() + saltSize;
  if (crypto_core_ristretto255_is_valid_point(theirs) != 1)
    return std::unexpected(errPairingFailed());
  auto secret = randomScalar();
  if (!secret) return std::unexpected(secret.error());
  wipe w1(*secret);
  auto g = generator(code, std::span(a).first(saltSize), pairingContext(exporter));
  if (!g) return std::unexpected(g.error());
  wipe w2(*g);
  pairingAnswer answer;
  if (crypto_scalarmult_ristretto255(answer.messageB.data(), secret->data(), g->data()) != 0)
    return fail("key exchange failed");
  point k;
  wipe w3(k);
  if (crypto_scalarmult_ristretto255(k.data(), secret->data(), theirs) != 0)
    return std::unexpected(errPairingFailed());
  auto key = transcriptKey(a, answer.messageB, k);
  if (!key) return std::unexpected(key.error());
  answer.key = *key;
  sodium_memzero(key->data(), key->size());
  return answer;
}

}  // namespace quillmere
