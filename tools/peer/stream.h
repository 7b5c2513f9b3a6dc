// The test peer's connection: its non-blocking TLS calls driven to an end
// within a step's limit, and its output lines.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "input.h"

namespace quillmere::peer {

// How long one step of the pairing, one frame write or a wait for the other
// side to hang up may take before this side gives up.
constexpr auto stepLimit = std::chrono::seconds(10);

// One line of output, flushed.
void say(const std::string& line);
// The oldest queued OpenSSL error, else the system's, else a closed connection.
std::string sslText();

// One accepted connection: its socket, its TLS once that is set up, and the
// command input that every wait keeps reading.
struct connection {
  int fd;
  SSL* ssl = nullptr;
  commandInput& in;

  // Runs one non-blocking TLS call until it completes, waiting on the socket
  // as it asks. `call` returns the SSL call's result (1 is done).
  template <class Call>
  bool drive(clock_::time_point deadline, Call call, std::string& err) {
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int r = call();
      if (r == 1) return true;
      const int why = SSL_get_error(ssl, r);
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        err = why == SSL_ERROR_ZERO_RETURN ? "connection closed" : sslText();
        return false;
      }
      if (!in.wait(fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        err = "timed out";
        return false;
      }
    }
  }

  bool readExact(uint8_t* p, size_t n, std::string& err);
  bool writeAll(const uint8_t* p, size_t n, std::string& err);
  // Waits for the other side to hang up after this side stopped answering;
  // anything it still sends through TLS is reported.
  void awaitHangUp();
};

}  // namespace quillmere::peer
