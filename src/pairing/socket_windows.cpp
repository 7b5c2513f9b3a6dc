// Winsock: a non-blocking connect bounded by select(), select() on the
// socket and on a loopback UDP socket that wake() sends a datagram to (the
// datagram is never read, so every later wait wakes too).
//
// select() rather than WSAPoll: WSAPoll does not report a refused connect on
// many Windows versions, and it works the same under Wine.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "pairing/socket.h"

namespace quillmere {
namespace {

using std::chrono::steady_clock;

// Winsock stays started for the life of the process.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Never inherited by the processes the program starts.
SOCKET openSocket(int type, int protocol) {
  return WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

bool setNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// The wake-up signal: a UDP socket on 127.0.0.1 connected to itself.
SOCKET openSignal() {
  SOCKET s = openSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (!setNonBlocking(s) || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int code = WSAGetLastError();
    closesocket(s);
    WSASetLastError(code);
    return INVALID_SOCKET;
  }
  return s;
}

// Time left for select(): null without a deadline, never zero before it (a
// rounded-down wait would spin), zero once it has passed.
timeval* selectTimeout(timePoint deadline, timeval& tv) {
  if (deadline == timePoint{}) return nullptr;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
  if (left.count() < 0) left = {};
  left = std::min(left, std::chrono::milliseconds(int64_t(1) << 30));
  tv.tv_sec = long(left.count() / 1000);
  tv.tv_usec = long(left.count() % 1000 * 1000);
  return &tv;
}

}  // namespace

struct tcpSocket::handles {
  SOCKET s = INVALID_SOCKET;
  SOCKET signal = INVALID_SOCKET;  // the loopback UDP socket
  ~handles() {
    if (s != INVALID_SOCKET) closesocket(s);
    if (signal != INVALID_SOCKET) closesocket(signal);
  }
};

tcpSocket::tcpSocket(std::unique_ptr<handles> h) : h_(std::move(h)) {}

tcpSocket::~tcpSocket() = default;

std::expected<std::unique_ptr<tcpSocket>, tcpSocket::failedStep> tcpSocket::open() {
  startWinsock();
  auto h = std::make_unique<handles>();
  h->s = openSocket(SOCK_STREAM, IPPROTO_TCP);
  if (h->s == INVALID_SOCKET) return std::unexpected(failedStep{"socket", WSAGetLastError()});
  h->signal = openSignal();
  if (h->signal == INVALID_SOCKET) return std::unexpected(failedStep{"wake-up socket", WSAGetLastError()});
  if (!setNonBlocking(h->s)) return std::unexpected(failedStep{"FIONBIO", WSAGetLastError()});
  return std::make_unique<tcpSocket>(std::move(h));
}

std::optional<tcpSocket::failedStep> tcpSocket::connect(const std::array<uint8_t, 4>& ip, uint16_t port,
                                                        timePoint deadline) {
  const SOCKET s = h_->s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::memcpy(&addr.sin_addr, ip.data(), ip.size());
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return std::nullopt;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return failedStep{"connect", WSAGetLastError()};
  // Success makes the socket writable, failure puts it in the except set.
  for (;;) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv;
    const int r = select(0, nullptr, &writable, &failed, selectTimeout(deadline, tv));
    if (r == SOCKET_ERROR) return failedStep{"select", WSAGetLastError()};
    if (r == 0) {
      if (steady_clock::now() >= deadline) return failedStep{"connect", WSAETIMEDOUT};
      continue;
    }
    break;
  }
  int code = 0;
  int len = sizeof code;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len) != 0)
    return failedStep{"connect", WSAGetLastError()};
  if (code != 0) return failedStep{"connect", code};
  return std::nullopt;
}

std::optional<tcpSocket::failedStep> tcpSocket::setSendBuffer(int bytes) {
  if (setsockopt(h_->s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) != 0)
    return failedStep{"SO_SNDBUF", WSAGetLastError()};
  return std::nullopt;
}

std::optional<tcpSocket::failedStep> tcpSocket::setNoDelay() {
  const BOOL on = TRUE;
  if (setsockopt(h_->s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return failedStep{"TCP_NODELAY", WSAGetLastError()};
  return std::nullopt;
}

tcpSocket::io tcpSocket::recv(uint8_t* p, size_t n) {
  const int want = int(std::min<size_t>(n, INT_MAX));
  for (;;) {
    const int r = ::recv(h_->s, reinterpret_cast<char*>(p), want, 0);
    if (r > 0) return {io::done, size_t(r)};
    if (r == 0) return {io::end};
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) return {io::again};
    return {io::failed, 0, code};
  }
}

tcpSocket::io tcpSocket::send(const uint8_t* p, size_t n) {
  const int want = int(std::min<size_t>(n, INT_MAX));
  for (;;) {
    const int r = ::send(h_->s, reinterpret_cast<const char*>(p), want, 0);
    if (r >= 0) return {io::done, size_t(r)};
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) return {io::again};
    return {io::failed, 0, code};
  }
}

tcpSocket::io tcpSocket::wait(bool forWrite, timePoint deadline) {
  const SOCKET s = h_->s, signal = h_->signal;
  for (;;) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(signal, &readable);
    FD_SET(s, forWrite ? &writable : &readable);
    FD_SET(s, &failed);
    timeval tv;
    const int r = select(0, &readable, &writable, &failed, selectTimeout(deadline, tv));
    if (r == SOCKET_ERROR) return {io::failed, 0, WSAGetLastError()};
    if (FD_ISSET(signal, &readable)) return {io::woken};
    // Errors and resets also end the wait: the next call reports them.
    if (r > 0) return {io::done};
    if (deadline != timePoint{} && steady_clock::now() >= deadline) return {io::timeout};
  }
}

void tcpSocket::wake() {
  shutdown(h_->s, SD_BOTH);
  // Non-blocking: once the datagram queue is full a further one is dropped,
  // and one queued datagram is enough.
  const char one = 1;
  ::send(h_->signal, &one, 1, 0);
}

}  // namespace quillmere
