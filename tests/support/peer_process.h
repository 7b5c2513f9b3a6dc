// The test peer (quillmere-peer) as a child process: it listens on
// 127.0.0.1 on an ephemeral port, takes command lines on its standard input
// and prints one line per thing it sees ("paired", "closed", one per frame;
// `quillmere-peer --help` lists them).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

namespace quillmere::test_support {

class peerProcess {
 public:
  // Starts the peer with these options beside "--port 0 --stdin" and waits
  // until it listens; a peer that does not start fails the current test and
  // leaves port() at 0.
  explicit peerProcess(std::vector<std::string> options = {});
  ~peerProcess();
  peerProcess(const peerProcess&) = delete;
  peerProcess& operator=(const peerProcess&) = delete;

  uint16_t port() const { return port_; }

  // The next printed line; nothing once `limit` has passed or the output ended.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return child_.line(limit);
  }
  // Reads lines until one starts with `prefix` and returns it; the lines
  // before it are dropped.
  std::optional<std::string> waitFor(std::string_view prefix,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return child_.waitFor(prefix, limit);
  }
  // One command line ("kindKey 65 1", "sleep 100", "close").
  void send(std::string_view command);
  // Ends the peer: closes its input (it exits at end of input), terminating
  // it if it lingers. Also done by the destructor.
  void stop();

 private:
  childProcess child_;
  uint16_t port_ = 0;
};

}  // namespace quillmere::test_support
