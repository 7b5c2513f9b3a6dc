/*
 * Runs the peer program for a test, with commands going in through a socket and printed lines
 * coming back through a pipe. The constructor waits for the peer to report its port, send() writes
 * one command line, and line() and waitFor() cut the output into lines from a shared buffer.
 * stop() ends the peer in steps of growing force, and the destructor closes the output only after
 * that.
 */
#include "support/peer_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quillmere::testing {
namespace {

using clock = std::chrono::steady_clock;

// Whether the process ended within `limit` (reaped if so).
bool reaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A waitpid error other than EINTR, such as ECHILD, means there is no child left to wait for,
    // so it counts as ended.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

peerProcess::peerProcess(std::vector<std::string> options) {
  // Its input is a socket, not a pipe: a write after the peer died then
  // fails with EPIPE instead of killing the test with SIGPIPE.
  int in[2], out[2];
  // Close-on-exec keeps in[0] out of the peer. If the peer inherited it, closing in_ on this side
  // would not give it an end of input.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "peer pipes: " << std::strerror(errno);
    return;
  }
  std::vector<std::string> args = {QUILLMERE_PEER, "--port", "0", "--stdin"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[1]);
  ::close(out[1]);
  in_ = in[0];
  out_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return;
  }
  const auto first = waitFor("listening ");
  if (!first) {
    ADD_FAILURE() << "the peer did not start listening";
    return;
  }
  // The prefix "listening " is 10 characters long, so from "listening 40123" the number read is
  // 40123.
  port_ = uint16_t(std::stoi(first->substr(10)));
}

peerProcess::~peerProcess() {
  stop();
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> peerProcess::line(std::chrono::milliseconds limit) {
  const auto end = clock::now() + limit;
  for (;;) {
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string l = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return l;
    }
    if (out_ < 0) return std::nullopt;
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int r = poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, size_t(n));
  }
}

// Lines without the prefix are dropped on the way, and the limit covers the whole search, not each
// line.
std::optional<std::string> peerProcess::waitFor(std::string_view prefix,
                                                std::chrono::milliseconds limit) {
  const auto end = clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
    auto l = line(std::max(left, std::chrono::milliseconds(0)));
    if (!l || l->starts_with(prefix)) return l;
  }
}

void peerProcess::send(std::string_view command) {
  std::string text(command);
  text += '\n';
  for (size_t done = 0; in_ >= 0 && done < text.size();) {
    const ssize_t n = ::send(in_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "the peer no longer reads its input";
      return;
    }
    // A stream socket may take just part of the text, so the next round goes on from the first
    // unsent byte.
    done += size_t(n);
  }
}

// Closing the socket gives the peer an end of input and five seconds to leave by itself. SIGTERM
// and another five seconds follow, then SIGKILL. Both members are set to -1, so a second call, as
// from the destructor, does nothing.
void peerProcess::stop() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  if (pid_ < 0) return;
  if (!reaped(pid_, std::chrono::seconds(5))) {
    kill(pid_, SIGTERM);
    if (!reaped(pid_, std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      reaped(pid_, std::chrono::seconds(5));
    }
  }
  pid_ = -1;
}

}  // namespace quillmere::testing
