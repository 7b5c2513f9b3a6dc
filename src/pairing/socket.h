// The platform's socket under the connection: a connected non-blocking IPv4
// TCP socket with a wake-up signal.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace quillmere {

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
    enum class outcome { done, again, end, woken, timeout, failed };
    using enum outcome;
    outcome what;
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

  // One of the system's error numbers as an error code.
  static std::error_code errorCode(int code);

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
