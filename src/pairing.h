// The connection to the peer and the pairing exchange: TCP over IPv4 with
// deadlines, the TLS 1.3 client over it, CPace over ristretto255 bound to
// the TLS exporter, and the key confirmation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core.h"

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
result<> authenticate(tcpConn& conn, std::string_view code,
                      std::chrono::milliseconds limit = std::chrono::seconds(4));
// The initiator half of the exchange over the TLS stream.
result<std::array<uint8_t, 32>> pairingKey(tcpConn& stream, std::string_view code,
                                           const std::array<uint8_t, 32>& exporter);

// The typed code with white space removed at both ends (Unicode spaces).
std::string normalize(std::string_view code);

}  // namespace quillmere
