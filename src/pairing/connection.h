// The connection to the peer: TCP over IPv4 with deadlines and the TLS 1.3
// client over it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmere {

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

// The text of OpenSSL's oldest queued error of this thread.
std::string opensslError();

}  // namespace quillmere
