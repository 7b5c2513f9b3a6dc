/*
 * Hands a test a loopback port whose connections it takes one at a time. The constructor settles
 * the port; accept() does the waiting, and acceptHeld() and dialled() differ only in what they do
 * with the descriptor it returns.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace quillmere::test_support {

std::string ownLoopbackAddress() {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> part(1, 254);
  return "127." + std::to_string(part(pick)) + "." + std::to_string(part(pick)) + "." +
         std::to_string(part(pick));
}

loopbackListener::loopbackListener(bool listening, int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero here, so the system picks a free port, and getsockname below reads it
  // back for port_.
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

loopbackListener::~loopbackListener() {
  for (int fd : held_) ::close(fd);
  ::close(fd_);
}

int loopbackListener::accept(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout gives 0 and a poll error -1; both return before accept4, which could otherwise block
  // past the limit.
  if (::poll(&p, 1, int(limit.count())) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int loopbackListener::acceptHeld(std::chrono::milliseconds limit) {
  const int fd = accept(limit);
  if (fd >= 0) held_.push_back(fd);
  return fd;
}

bool loopbackListener::dialled(std::chrono::milliseconds limit) {
  const int fd = accept(limit);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

}  // namespace quillmere::test_support
