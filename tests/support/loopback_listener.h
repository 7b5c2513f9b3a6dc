// A TCP port on 127.0.0.1 that a test drives by hand: bound and listening,
// or bound only, so that a dial to it is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::test_support {

// A random 127.x.y.z address outside 127.0.0.0/16: the program always dials
// the real port, and an address of this run's own keeps it apart from
// anything else listening there.
std::string ownLoopbackAddress();

class loopbackListener {
 public:
  explicit loopbackListener(bool listening = true, int backlog = 8);
  ~loopbackListener();
  loopbackListener(const loopbackListener&) = delete;
  loopbackListener& operator=(const loopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection within `limit`, or -1; the caller closes it.
  int accept(std::chrono::milliseconds limit);
  // The same, but held open (and never read) until the listener goes.
  int acceptHeld(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether a connection came within `limit` (it is closed at once).
  bool dialled(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;
};

}  // namespace quillmere::test_support
