// The pairing, the initiator's half: TLS first, then CPace over ristretto255 (libsodium) with the
// generator derived by HKDF-SHA-256 from the code, a salt and a context bound
// to the TLS exporter, then one HMAC tag each way. Secrets are wiped when
// each call returns.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <span>

#include "pairing/cpace.h"
#include "pairing/exchange.h"

namespace quillmere {

// Only the address of this object matters: a pairing failure is recognised by pointer, so an error
// with the same text but another tag does not count.
const errorTag pairingFailedTag{};

error errPairingFailed() { return {"pairing failed", &pairingFailedTag}; }

bool isPairingFailed(const error& e) { return e.tag == &pairingFailedTag; }

namespace {

// These texts enter the generator's context, so the peer must use the same bytes. Their lengths
// also fix the context at 80 bytes; changing one means resizing it.
constexpr std::string_view domainText = "cpace-r255";
constexpr std::string_view initiatorIdentity = "Quillmere Windows";
constexpr std::string_view responderIdentity = "Quillmere Mac";

std::unexpected<error> opensslFailure() { return fail(opensslError()); }

result<> randomBytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) return opensslFailure();
  return {};
}

// The secret scalar: 64 bytes read as a little-endian integer, reduced
// modulo the group order.
cpace::scalar reduced(const std::array<uint8_t, crypto_core_ristretto255_NONREDUCEDSCALARBYTES>& wide) {
  cpace::scalar s;
  crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
  return s;
}

// The length HMAC reports is not checked, because SHA-256 gives 32 bytes, the size of the result.
result<key32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  key32 out;
  unsigned len = 0;
  if (HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(),
           &len) == nullptr)
    return opensslFailure();
  return out;
}

// Writes a two-byte big-endian length and then the field, so neighbouring fields cannot run into
// each other unnoticed. It moves `out` past what it wrote; the caller must provide the room.
void putField(uint8_t*& out, std::span<const uint8_t> field) {
  *out++ = uint8_t(field.size() >> 8);
  *out++ = uint8_t(field.size());
  out = std::copy(field.begin(), field.end(), out);
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace cpace {

result<> cryptoReady() {
  // Thread-safe once: static initialisation.
  static const int started = sodium_init();
  // sodium_init returns 0 the first time and 1 when already started, so only a negative value is a
  // failure. The stored result means a failure stays for the life of the process.
  if (started < 0) return fail("libsodium cannot start");
  return {};
}

result<scalar> randomScalar() {
  // Drawing 64 bytes, far more than the group order needs, keeps the bias left by the reduction
  // negligible.
  std::array<uint8_t, crypto_core_ristretto255_NONREDUCEDSCALARBYTES> wide;
  wipe w(wide);
  if (auto r = randomBytes(wide.data(), wide.size()); !r) return std::unexpected(r.error());
  return reduced(wide);
}

// G: HKDF-SHA-256 (ikm the code, the salt, info the context) to 64 bytes,
// mapped to the group.
result<point> generator(std::string_view code, std::span<const uint8_t> salt,
                        const std::array<uint8_t, 80>& context) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                         EVP_KDF_free);
  if (!kdf) return opensslFailure();
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                 EVP_KDF_CTX_free);
  if (!ctx) return opensslFailure();
  char digest[] = "SHA256";
  // The parameters point at the caller's code, salt and context without copying them, so these
  // must stay alive until the derivation is done. A size of 0 for the digest name tells OpenSSL to
  // measure the string.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(code.data()),
                                        code.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(context.data()),
                                        context.size()),
      OSSL_PARAM_construct_end()};
  // The mapping to the group takes 64 uniform bytes. They come from the code, so they are wiped on
  // both the success and the failure path.
  std::array<uint8_t, crypto_core_ristretto255_HASHBYTES> uniform;
  wipe w(uniform);
  if (EVP_KDF_derive(ctx.get(), uniform.data(), uniform.size(), params) != 1)
    return opensslFailure();
  point g;
  crypto_core_ristretto255_from_hash(g.data(), uniform.data());
  return g;
}

// HMAC-SHA-256 keyed by the transcript (message A, then message B) over K.
result<key32> transcriptKey(const messageA& a, const key32& b, const point& k) {
  std::array<uint8_t, messageASize + 32> transcript;
  std::copy(a.begin(), a.end(), transcript.begin());
  std::copy(b.begin(), b.end(), transcript.begin() + messageASize);
  return hmacSha256(transcript, k);
}

}  // namespace cpace

using namespace cpace;

// Four length-prefixed fields fill the array exactly: 12 + 19 + 15 + 34 = 80 bytes. Including the
// exporter ties the generator to this one TLS session.
std::array<uint8_t, 80> pairingContext(const key32& exporter) {
  std::array<uint8_t, 80> context;
  uint8_t* out = context.data();
  putField(out, bytes(domainText));
  putField(out, bytes(initiatorIdentity));
  putField(out, bytes(responderIdentity));
  putField(out, exporter);
  return context;
}

result<key32> confirmationTag(const key32& key, const key32& exporter, std::string_view label) {
  // The exporter takes 32 bytes, leaving 16 for the label. A longer label is refused before
  // copying, and a shorter one is hashed without the unused tail.
  std::array<uint8_t, 32 + 16> message;
  if (label.size() > message.size() - exporter.size()) return fail("confirmation label too long");
  std::copy(exporter.begin(), exporter.end(), message.begin());
  std::copy(label.begin(), label.end(), message.begin() + exporter.size());
  return hmacSha256(key, std::span(message).first(exporter.size() + label.size()));
}

// Draws the randomness, then hands over to the overload that does the exchange with given draws.
// The salt and scalar bytes must be fresh for each run, and both are wiped here on every return.
result<key32> pairingKey(tcpConn& stream, std::string_view code, const key32& exporter) {
  pairingDraws draws;
  wipe w1(draws.salt), w2(draws.wide);
  if (auto r = randomBytes(draws.salt.data(), draws.salt.size()); !r)
    return std::unexpected(r.error());
  if (auto r = randomBytes(draws.wide.data(), draws.wide.size()); !r)
    return std::unexpected(r.error());
  return pairingKey(stream, code, exporter, draws);
}

// Sends message A, the salt followed by the secret scalar times the generator, then reads the
// peer's 32-byte point and derives the key from the shared point. A different code at the peer is
// not noticed here: it leads to a different key, which shows only when authenticate compares the
// tags.
result<key32> pairingKey(tcpConn& stream, std::string_view code, const key32& exporter,
                         const pairingDraws& draws) {
  if (auto r = cryptoReady(); !r) return std::unexpected(r.error());
  const auto context = pairingContext(exporter);
  messageA a;
  std::copy(draws.salt.begin(), draws.salt.end(), a.begin());
  scalar secret = reduced(draws.wide);
  wipe w1(secret);
  auto g = generator(code, std::span(a).first(saltSize), context);
  if (!g) return std::unexpected(g.error());
  wipe w2(*g);
  // A failure here arises on this side before anything is sent, so it carries no pairing tag and
  // isPairingFailed does not match it.
  if (crypto_scalarmult_ristretto255(a.data() + saltSize, secret.data(), g->data()) != 0)
    return fail("key exchange failed");

  if (auto r = stream.write(a.data(), a.size()); !r) return std::unexpected(r.error());
  key32 b;
  // Connection errors are passed on as they are, while a bad point from the peer below is a
  // pairing failure.
  if (auto r = stream.readFull(b.data(), b.size()); !r) return std::unexpected(r.error());

  // Canonical encodings only; a·B is refused when it is the identity.
  if (crypto_core_ristretto255_is_valid_point(b.data()) != 1)
    return std::unexpected(errPairingFailed());
  point k;
  wipe w3(k);
  if (crypto_scalarmult_ristretto255(k.data(), secret.data(), b.data()) != 0)
    return std::unexpected(errPairingFailed());
  return transcriptKey(a, b, k);
}

// Runs TLS, the exchange and the confirmation in that order, since the exchange needs the exporter
// and the tags need the key. This side sends its tag first and succeeds only if the peer's tag
// matches.
result<> authenticate(tcpConn& conn, std::string_view code, std::chrono::milliseconds limit) {
  // A malformed code is refused before any traffic, with the same error as a wrong one.
  if (!valid(code)) return std::unexpected(errPairingFailed());
  // One deadline for the handshake, the exchange and the confirmation.
  const timePoint deadline = std::chrono::steady_clock::now() + limit;
  conn.setReadDeadline(deadline);
  conn.setWriteDeadline(deadline);

  if (auto r = conn.startTls(pairingAlpn); !r) return r;
  // A peer that did not agree on the expected protocol is turned away before the exchange.
  if (conn.alpnSelected() != pairingAlpn) return std::unexpected(errPairingFailed());
  auto exporter = conn.exporter(pairingExporter);
  if (!exporter) return std::unexpected(exporter.error());
  wipe w1(*exporter);
  auto key = pairingKey(conn, code, *exporter);
  if (!key) return std::unexpected(key.error());
  wipe w2(*key);

  auto mine = confirmationTag(*key, *exporter, initiatorLabel);
  if (!mine) return std::unexpected(mine.error());
  if (auto r = conn.write(mine->data(), mine->size()); !r) return r;
  key32 theirs;
  // Unlike the earlier reads, any failure at this point counts as a pairing failure, including a
  // peer that closes the connection or stays silent until the deadline.
  if (!conn.readFull(theirs.data(), theirs.size())) return std::unexpected(errPairingFailed());
  auto expected = confirmationTag(*key, *exporter, responderLabel);
  if (!expected) return std::unexpected(expected.error());
  // The comparison takes the same time wherever the tags differ, so timing does not reveal how
  // many bytes matched.
  if (CRYPTO_memcmp(theirs.data(), expected->data(), theirs.size()) != 0)
    return std::unexpected(errPairingFailed());

  // Without this reset the pairing deadline would still apply to later reads and writes on the
  // connection.
  conn.setReadDeadline({});
  conn.setWriteDeadline({});
  return {};
}

// Tests bytes, not characters: full-width digits fail because their UTF-8 bytes lie outside '0' to
// '9'. Surrounding spaces fail too, so typed input needs normalize first.
bool valid(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string normalize(std::string_view code) {
  // Unicode White_Space, UTF-8 encoded. In valid UTF-8 none of these can be
  // the tail of a longer character, so matching at either end is safe.
  static constexpr std::string_view spaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r",
      "\xC2\x85",                                              // U+0085
      "\xC2\xA0",                                              // U+00A0
      "\xE1\x9A\x80",                                          // U+1680
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A",                                          // U+2000..U+200A
      "\xE2\x80\xA8", "\xE2\x80\xA9",                          // U+2028, U+2029
      "\xE2\x80\xAF",                                          // U+202F
      "\xE2\x81\x9F",                                          // U+205F
      "\xE3\x80\x80",                                          // U+3000
  };
  // Removes at most one space from the chosen end and reports whether it did, so the loops below
  // repeat it until that end is clear. Empty input matches nothing, which ends the loops when the
  // text was all spaces.
  auto trimOne = [&](bool front) {
    for (std::string_view s : spaces) {
      if (front ? code.starts_with(s) : code.ends_with(s)) {
        front ? code.remove_prefix(s.size()) : code.remove_suffix(s.size());
        return true;
      }
    }
    return false;
  };
  while (trimOne(true)) {
  }
  while (trimOne(false)) {
  }
  // Spaces inside the code stay: " 12 3456 " becomes "12 3456", whose seven bytes valid() refuses.
  return std::string(code);
}

}  // namespace quillmere
