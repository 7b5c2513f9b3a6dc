/*
 * Starts a program with its standard output on a pipe and lets a test read its lines, signal it
 * and collect its exit code under time limits. Reads gather in one buffer that is cut at newlines,
 * so a chunk may hold several lines or part of one. Once the exit is collected pid_ becomes -1,
 * after which no signal is sent and the stored code is returned.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quillmere::testing {

using clock_ = std::chrono::steady_clock;

childProcess::childProcess(std::vector<std::string> args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry O_CLOEXEC, so the child keeps it as its output while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  out_ = out[0];
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
  }
}

childProcess::~childProcess() {
  // A zero limit still makes one waitpid call, so a child that has already ended is reaped here
  // and only a running one is killed.
  if (!exitCode(std::chrono::milliseconds(0)) && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    exitCode();
  }
  if (out_ >= 0) ::close(out_);
}

// The buffer is searched before the limit is checked, so a zero limit still returns a line already
// read. Text that ends without a newline is never returned.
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
      // A child ended by a signal has no exit status and is reported as -1.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (clock_::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quillmere::testing
