#include "support/child_process.h"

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

namespace quillmere::test_support {

using clock_ = std::chrono::steady_clock;

childProcess::childProcess(std::vector<std::string> args, childInput input) {
  // A piped input is a socket, not a pipe: a write after the child died then
  // fails with EPIPE instead of killing the test with SIGPIPE.
  int in[2] = {-1, -1}, out[2];
  if (input == childInput::piped && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    ADD_FAILURE() << "input socket: " << std::strerror(errno);
    return;
  }
  in_ = in[0];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    if (in[1] >= 0) ::close(in[1]);
    return;
  }
  out_ = out[0];
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (in[1] >= 0)
    posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (in[1] >= 0) ::close(in[1]);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
  }
}

childProcess::~childProcess() {
  closeInput();
  if (!exitCode(std::chrono::milliseconds(0)) && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    exitCode();
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> childProcess::line(std::chrono::milliseconds limit) {
  const auto end = clock_::now() + limit;
  for (;;) {
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string l = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return l;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock_::now()).count();
    if (out_ < 0 || left <= 0) return std::nullopt;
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

std::optional<std::string> childProcess::waitFor(std::string_view prefix,
                                                 std::chrono::milliseconds limit) {
  const auto end = clock_::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock_::now());
    auto l = line(std::max(left, std::chrono::milliseconds(0)));
    if (!l || l->starts_with(prefix)) return l;
  }
}

bool childProcess::write(std::string_view text) {
  if (in_ < 0) return false;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::send(in_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void childProcess::closeInput() {
  if (in_ < 0) return;
  ::close(in_);
  in_ = -1;
}

void childProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> childProcess::exitCode(std::chrono::milliseconds limit) {
  const auto end = clock_::now() + limit;
  for (;;) {
    if (pid_ <= 0) return code_;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return code_;
    }
    if (r < 0 && errno != EINTR) {
      // No longer ours to wait for or signal: the number may be reused.
      pid_ = -1;
      return std::nullopt;
    }
    if (clock_::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quillmere::test_support
