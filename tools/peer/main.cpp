// quillmere-peer: the Mac's side of the link, for the tests and for trying
// the program by hand. A TLS 1.3 server with a certificate made at start, the
// responder half of the pairing, then frames both ways: heartbeats every
// 350 ms, frames from command lines, every received frame printed (or only
// counted, for throughput runs). One connection after another, on one thread;
// options make it misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "input.h"
#include "options.h"
#include "pairing.h"
#include "stream.h"

namespace {

using namespace quillmere::peer;

// Every connection's receive buffer, fixed (Linux doubles the figure, to its
// usual starting 128 KiB): autotuning would otherwise grow it, by how much
// depends on timing, and a peer that stops reading then leaves this much,
// and no more, for the program's side to fill.
constexpr int receiveBufferBytes = 64 * 1024;

int listenOn(const options& opt) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opt.port);
  if (inet_pton(AF_INET, opt.listen.c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
    return -1;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  say("listening " + std::to_string(ntohs(addr.sin_port)));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::optional<options> parsed = parseOptions(argc, argv);
  if (!parsed) {
    std::fputs(usage, stderr);
    return 2;
  }
  const options& opt = *parsed;
  commandInput in(opt.useStdin);
  numberedStream stream;
  SSL_CTX* ctx = makeContext(opt);
  if (ctx == nullptr) {
    std::fprintf(stderr, "quillmere-peer: TLS set-up failed: %s\n", sslText().c_str());
    return 1;
  }
  const int listener = listenOn(opt);
  if (listener < 0) {
    std::fprintf(stderr, "quillmere-peer: cannot listen on %s:%u: %s\n", opt.listen.c_str(),
                 unsigned(opt.port), std::strerror(errno));
    return 1;
  }
  const auto forever = clock_::time_point::max();
  while (in.wait(listener, POLLIN, forever)) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    serve(ctx, fd, opt, in, stream);
    ::close(fd);  // no TLS closure alert, as the program expects
    say("closed");
  }
  SSL_CTX_free(ctx);
  ::close(listener);
  return 0;
}
