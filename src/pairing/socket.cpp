// The dial's shared half: the address check, the order of the steps and how
// a failed step reads.
#include <system_error>

#include "base/address.h"
#include "pairing/socket.h"
#include "platform/system_error.h"

namespace quillmere {

std::error_code tcpSocket::errorCode(int code) { return std::error_code(code, std::system_category()); }

result<std::unique_ptr<tcpSocket>> tcpSocket::dial(std::string_view ipv4, uint16_t port,
                                                   std::chrono::milliseconds limit) {
  const timePoint deadline = std::chrono::steady_clock::now() + limit;
  const auto ip = parseDotted(ipv4);
  if (!ip) return fail("not an IPv4 address: " + std::string(ipv4));
  auto s = open();
  std::optional<failedStep> failed = s ? (*s)->setSendBuffer(sendBufferBytes) : s.error();
  if (!failed) failed = (*s)->connect(*ip, port, deadline);
  if (!failed) failed = (*s)->setNoDelay();
  if (failed) return systemFailure(errorCode(failed->code), {failed->what});
  return std::move(*s);
}

}  // namespace quillmere
