// POSIX sockets: a non-blocking connect bounded by poll(), poll() on the
// socket and an eventfd that close raises, send() without SIGPIPE.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pairing/socket.h"

namespace quillmere {
namespace {

using std::chrono::steady_clock;

// Milliseconds for poll(): -1 without a deadline, never 0 before it (a
// rounded-down wait would spin), 0 once it has passed.
int pollTimeout(timePoint deadline) {
  if (deadline == timePoint{}) return -1;
  // Rounding up turns 0.4 ms left into a 1 ms wait; rounding down would give 0 and poll() would
  // return at once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
  if (left.count() <= 0) return 0;
  // The cap of 2^30 ms, about 12 days, keeps the count inside poll()'s int; wait() checks the
  // clock itself and polls again if the deadline is still ahead.
  return int(std::min<int64_t>(left.count(), 1 << 30));
}

}  // namespace

// Owns both descriptors, with -1 for one not yet opened, so an open() that fails halfway still
// releases what it had.
struct tcpSocket::handles {
  int fd = -1;
  int signal = -1;  // an eventfd
  ~handles() {
    if (fd >= 0) ::close(fd);
    if (signal >= 0) ::close(signal);
  }
};

tcpSocket::tcpSocket(std::unique_ptr<handles> h) : h_(std::move(h)) {}

// Defined here because deleting the handles needs their complete type, which the header only
// declares.
tcpSocket::~tcpSocket() = default;

std::expected<std::unique_ptr<tcpSocket>, tcpSocket::failedStep> tcpSocket::open() {
  auto h = std::make_unique<handles>();
  h->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (h->fd < 0) return std::unexpected(failedStep{"socket", errno});
  h->signal = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // errno is copied into the result before the handles go out of scope and close the socket, which
  // could change it.
  if (h->signal < 0) return std::unexpected(failedStep{"eventfd", errno});
  return std::make_unique<tcpSocket>(std::move(h));
}

std::optional<tcpSocket::failedStep> tcpSocket::setSendBuffer(int bytes) {
  // Linux doubles the value asked for, to count its own bookkeeping.
  const int half = bytes / 2;
  // For sendBufferBytes, 65536, this asks for 32768 and the kernel doubles it back to 65536.
  if (setsockopt(h_->fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half) != 0) return failedStep{"SO_SNDBUF", errno};
  return std::nullopt;
}

std::optional<tcpSocket::failedStep> tcpSocket::connect(const std::array<uint8_t, 4>& ip, uint16_t port,
                                                        timePoint deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // The four bytes already stand in network order, so unlike the port they are copied without a
  // swap.
  std::memcpy(&addr.sin_addr, ip.data(), ip.size());
  if (::connect(h_->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return std::nullopt;
  if (errno != EINPROGRESS) return failedStep{"connect", errno};
  for (;;) {
    pollfd p{h_->fd, POLLOUT, 0};
    // The timeout is worked out anew on each pass, so interrupting signals cannot stretch the dial
    // beyond its deadline.
    const int r = poll(&p, 1, pollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failedStep{"poll", errno};
    if (r == 0) return failedStep{"connect", ETIMEDOUT};
    break;
  }
  // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded or, for
  // example, was refused.
  int code = 0;
  socklen_t len = sizeof code;
  if (getsockopt(h_->fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) return failedStep{"connect", errno};
  if (code != 0) return failedStep{"connect", code};
  return std::nullopt;
}

std::optional<tcpSocket::failedStep> tcpSocket::setNoDelay() {
  const int on = 1;
  if (setsockopt(h_->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return failedStep{"TCP_NODELAY", errno};
  return std::nullopt;
}

tcpSocket::io tcpSocket::recv(uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t r = ::recv(h_->fd, p, n, 0);
    if (r > 0) return {io::done, size_t(r)};
    // Zero means the peer has finished sending, but a request for zero bytes would look the same,
    // so n must be above 0.
    if (r == 0) return {io::end};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {io::again};
    return {io::failed, 0, errno};
  }
}

tcpSocket::io tcpSocket::send(const uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t r = ::send(h_->fd, p, n, MSG_NOSIGNAL);
    // May be fewer than n bytes; the caller sends the rest.
    if (r >= 0) return {io::done, size_t(r)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {io::again};
    return {io::failed, 0, errno};
  }
}

tcpSocket::io tcpSocket::wait(bool forWrite, timePoint deadline) {
  for (;;) {
    pollfd p[2] = {{h_->signal, POLLIN, 0}, {h_->fd, short(forWrite ? POLLOUT : POLLIN), 0}};
    const int r = poll(p, 2, pollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {io::failed, 0, errno};
    // Looked at before the socket, because the shutdown in wake() makes that ready too and the
    // wait must then report woken.
    if (p[0].revents != 0) return {io::woken};
    // Errors and hang-ups also end the wait: the next call reports them.
    if (p[1].revents != 0) return {io::done};
    if (deadline != timePoint{} && steady_clock::now() >= deadline) return {io::timeout};
  }
}

// Leaves both descriptors open, so a thread still inside recv(), send() or wait() never meets a
// reused number; the destructor closes them.
void tcpSocket::wake() {
  ::shutdown(h_->fd, SHUT_RDWR);
  const uint64_t one = 1;
  // Never read back: the eventfd stays readable, so every later wait wakes too.
  [[maybe_unused]] const ssize_t r = ::write(h_->signal, &one, sizeof one);
}

}  // namespace quillmere
