// The test peer's connection: exact reads, whole writes and the wait for a
// hang-up over TLS, and the output lines.
#include "stream.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace quillmere::peer {

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string sslText() {
  // This takes the error off OpenSSL's queue, so a second call would describe the next one. With
  // the queue empty, errno decides, which is why drive() zeroes it before each TLS call.
  const unsigned long e = ERR_get_error();
  if (e == 0) return errno != 0 ? std::strerror(errno) : "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool connection::readExact(uint8_t* p, size_t n, std::string& err) {
  // One deadline covers all n bytes, so a slow trickle of data does not extend it.
  const auto deadline = clock_::now() + stepLimit;
  for (size_t got = 0; got < n;) {
    size_t moved = 0;
    if (!drive(deadline, [&] { return SSL_read_ex(ssl, p + got, n - got, &moved); }, err)) return false;
    got += moved;
  }
  return true;
}

bool connection::writeAll(const uint8_t* p, size_t n, std::string& err) {
  // Not summed as in readExact: unless partial writes are enabled, SSL_write_ex succeeds only once
  // all n bytes are written, and each retry repeats the same p and n.
  size_t moved = 0;
  return drive(clock_::now() + stepLimit, [&] { return SSL_write_ex(ssl, p, n, &moved); }, err);
}

void connection::awaitHangUp() {
  size_t extra = 0;
  const auto deadline = clock_::now() + stepLimit;
  for (;;) {
    uint8_t buf[4096];
    size_t moved = 0;
    ERR_clear_error();
    const int r = ssl ? SSL_read_ex(ssl, buf, sizeof buf, &moved) : int(::recv(fd, buf, sizeof buf, 0));
    if (ssl ? r == 1 : r > 0) {
      extra += ssl ? moved : size_t(r);
      continue;
    }
    // A recv result of 0 is the hang-up itself, so only a negative one can mean try again.
    const bool again = ssl ? SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ
                           : (r < 0 && (errno == EAGAIN || errno == EINTR));
    if (!again || !in.wait(fd, POLLIN, deadline)) break;
  }
  // Before TLS the other side's hello is expected; after it, nothing.
  if (ssl && extra > 0) say("unexpected " + std::to_string(extra));
}

}  // namespace quillmere::peer
