// The test peer's command lines: standard input read in pieces while the
// peer waits on its socket, split into lines.
#include "input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quillmere::peer {

int commandInput::fd() const { return enabled_ && !ended_ ? STDIN_FILENO : -1; }

void commandInput::pump() {
  char buf[4096];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    ended_ = true;
    return;
  }
  partial_.append(buf, size_t(n));
  for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
}

bool commandInput::wait(int fd, short events, clock_::time_point deadline, short* revents,
                        bool onCommand) {
  for (;;) {
    if (ended_) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {this->fd(), POLLIN, 0}};
    const int r = poll(p, 2, int(std::min<int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if (p[1].revents != 0) pump();
    if (revents) *revents = p[0].revents;
    if (p[0].revents != 0 || (onCommand && !lines_.empty())) return true;
  }
}

void commandInput::sleep(int ms) { wait(-1, 0, clock_::now() + std::chrono::milliseconds(ms)); }

}  // namespace quillmere::peer
