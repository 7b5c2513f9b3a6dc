// The test peer's command lines from standard input, read whenever it waits.
#pragma once

#include <poll.h>

#include <chrono>
#include <deque>
#include <string>

namespace quillmere::peer {

using clock_ = std::chrono::steady_clock;

// Command lines from standard input (when `enabled`), read whenever this
// side waits; their end stops the peer.
class commandInput {
 public:
  explicit commandInput(bool enabled) : enabled_(enabled) {}

  // Waits until `fd` shows one of `events` (-1: just waits) or `deadline`
  // passes, reading standard input meanwhile. False on the deadline or the
  // end of standard input; `revents` gets what the socket showed. With
  // `onCommand`, a new command line also ends the wait (true, revents 0).
  bool wait(int fd, short events, clock_::time_point deadline, short* revents = nullptr,
            bool onCommand = false);
  void sleep(int ms);

  bool ended() const { return ended_; }
  std::deque<std::string>& lines() { return lines_; }

 private:
  int fd() const;
  void pump();

  bool enabled_;
  std::string partial_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

}  // namespace quillmere::peer
