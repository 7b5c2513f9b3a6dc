// The connection to the peer and the pairing exchange: TCP over IPv4 with
// deadlines, the TLS 1.3 client over it, CPace over ristretto255 bound to
// the TLS exporter, and the key confirmation.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmere {

// The one pairing failure: counts towards the lock-out. Recognise it with
// isPairingFailed, never by its text ("pairing failed").
extern const errorTag pairingFailedTag;
error errPairingFailed();
bool isPairingFailed(const error& e);

// One TCP connection, later with TLS on top. A reader thread and a writer
// thread may use it at once: they never enter the TLS object together and a
// blocked read never holds up a write. close() may come from any thread: it
// wakes every blocked read and write at once and is harmless when repeated;
// the socket is released only when the last owner lets go.
class tcpConn {
 public:
  // Dials an IPv4 address in dotted form within `limit`, no-delay set.
  static result<std::shared_ptr<tcpConn>> dial(std::string_view ipv4, uint16_t port,
                                               std::chrono::milliseconds limit);
  virtual ~tcpConn() = default;

  // A zero time point means no deadline.
  virtual void setReadDeadline(timePoint t) = 0;
  virtual void setWriteDeadline(timePoint t) = 0;
  // Reads exactly n bytes (through TLS once it is up).
  virtual result<> readFull(uint8_t* p, size_t n) = 0;
  // Writes n bytes in one write (through TLS once it is up).
  virtual result<> write(const uint8_t* p, size_t n) = 0;
  // Ends the connection with a plain TCP close: no TLS closure alert.
  virtual void close() = 0;

  // TLS client handshake (TLS 1.3 only, the given ALPN alone, no SNI, no
  // verification, no resumption) and the exporter; used by authenticate.
  virtual result<> startTls(std::string_view alpn) = 0;
  virtual std::string_view alpnSelected() const = 0;
  virtual result<std::array<uint8_t, 32>> exporter(std::string_view label) = 0;
};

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
extern const char* const pairingAlpn;        // "quillmere/2"
extern const char* const pairingExporter;    // "EXPORTER-Quillmere-v2"
extern const char* const initiatorLabel;     // "Windows"
extern const char* const responderLabel;     // "Mac"

// Domain text, initiator and responder identities and the exporter value,
// each after its 2-byte big-endian length.
std::array<uint8_t, 80> pairingContext(const key32& exporter);
// HMAC-SHA-256 under `key` over the exporter value followed by `label`.
result<key32> confirmationTag(const key32& key, const key32& exporter, std::string_view label);

// The responder half (the peer's side, played by the test peer): from
// message A, message B and the key; a pairing failure when message A does not
// decode or the shared element is the identity.
struct pairingAnswer {
  key32 messageB;
  key32 key;
};
result<pairingAnswer> answerPairing(std::string_view code, const key32& exporter,
                                    const messageA& a);

// The text of OpenSSL's oldest queued error of this thread.
std::string opensslError();

// ---- The platform's socket ------------------------------------------------------

// A connected non-blocking IPv4 TCP socket with a wake-up signal; the
// connection and its TLS are written once over it. The dial's order of
// steps and its failure texts are shared; each platform's file makes the
// system calls (POSIX sockets, Winsock).
class tcpSocket {
 public:
  // The kernel's send buffer for a dialled socket: room for a full out queue
  // as TLS records (2048 frames of 31 bytes), so that a burst still goes out
  // at once. The system's own default grows to megabytes, and behind that a
  // peer whose reader stalls while its heartbeats keep coming would not meet
  // the write limit for minutes; with this room, input at 1,000 frames a
  // second fills it in about 2 s.
  static constexpr int sendBufferBytes = 64 * 1024;

  static result<std::unique_ptr<tcpSocket>> dial(std::string_view ipv4, uint16_t port,
                                                 std::chrono::milliseconds limit);
  ~tcpSocket();  // releases the socket and the signal
  tcpSocket(const tcpSocket&) = delete;
  tcpSocket& operator=(const tcpSocket&) = delete;

  // What one call came to: bytes moved (or the wait's condition met), or
  // why not; `code` is the system's error number when failed.
  struct io {
    enum { done, again, end, woken, timeout, failed } what;
    size_t n = 0;
    int code = 0;
  };
  // One non-blocking transfer: done with n > 0, again, end (send never
  // gives it) or failed.
  io recv(uint8_t* p, size_t n);
  io send(const uint8_t* p, size_t n);
  // Waits until the socket can be read (or written): done; the signal is
  // raised: woken; `deadline` passes (a zero time point: none): timeout.
  io wait(bool forWrite, timePoint deadline);

  // Shuts the socket down both ways and raises the signal for good; any
  // thread, any number of times.
  void wake();

  // The system's own words for one of its error numbers.
  static std::string errorText(int code);

  struct handles;  // the socket and the signal, in the platform's terms
  explicit tcpSocket(std::unique_ptr<handles> h);

 private:
  // A dial step that failed: what it was, and the system's error number.
  struct failedStep {
    const char* what;
    int code;
  };
  // The platform's dial steps, in this order: the socket and its signal,
  // the send buffer, the connection (given up at `deadline`), no-delay.
  static std::expected<std::unique_ptr<tcpSocket>, failedStep> open();
  std::optional<failedStep> setSendBuffer(int bytes);
  std::optional<failedStep> connect(const std::array<uint8_t, 4>& ip, uint16_t port, timePoint deadline);
  std::optional<failedStep> setNoDelay();

  std::unique_ptr<handles> h_;
};

}  // namespace quillmere
