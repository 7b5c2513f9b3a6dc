// The pairing exchange over the connection: CPace over ristretto255 bound
// to the TLS exporter, and the key confirmation.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pairing/connection.h"

namespace quillmere {

// The one pairing failure: counts towards the lock-out. Recognise it with
// isPairingFailed, never by its text ("pairing failed").
extern const errorTag pairingFailedTag;
error errPairingFailed();
bool isPairingFailed(const error& e);

// Runs the pairing on a freshly dialled connection: on success `conn` speaks
// TLS with no deadline left; on failure the caller closes it.
result<> authenticate(tcpConn& conn, std::string_view code, std::chrono::milliseconds limit);
// The initiator half of the exchange over the TLS stream.
result<std::array<uint8_t, 32>> pairingKey(tcpConn& stream, std::string_view code,
                                           const std::array<uint8_t, 32>& exporter);

// The random draws of one exchange: the salt, and 64 bytes read as a
// little-endian integer and reduced modulo the group order to the secret
// scalar.
struct pairingDraws {
  std::array<uint8_t, 16> salt;
  std::array<uint8_t, 64> wide;
};
// The same with the draws handed in: fixed draws give known answers.
result<std::array<uint8_t, 32>> pairingKey(tcpConn& stream, std::string_view code,
                                           const std::array<uint8_t, 32>& exporter,
                                           const pairingDraws& draws);

// A pairing code: exactly six ASCII digits.
bool valid(std::string_view code);
// The typed code with white space removed at both ends (Unicode spaces).
std::string normalize(std::string_view code);

// ---- The exchange's parts, shared with the responder ------------------------

using key32 = std::array<uint8_t, 32>;
constexpr size_t messageASize = 48;  // salt, then the encoding of A
using messageA = std::array<uint8_t, messageASize>;

// The application protocol, the exporter label and the confirmation labels.
inline constexpr char pairingAlpn[] = "quillmere/2";
inline constexpr char pairingExporter[] = "EXPORTER-Quillmere-v2";
inline constexpr char initiatorLabel[] = "Windows";
inline constexpr char responderLabel[] = "Mac";

// Domain text, initiator and responder identities and the exporter value,
// each after its 2-byte big-endian length.
std::array<uint8_t, 80> pairingContext(const key32& exporter);
// HMAC-SHA-256 under `key` over the exporter value followed by `label`.
result<key32> confirmationTag(const key32& key, const key32& exporter, std::string_view label);

}  // namespace quillmere
