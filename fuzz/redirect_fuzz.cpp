// The redirect address check on any Location header: a redirect is followed
// only to an https address on an allowed host, read from the address's own
// text, and the address followed passes the check again unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/fetch.h"

namespace {

using namespace quillmere;

// The host and port of an absolute address, as its text has them: after the
// scheme, up to the path, query or fragment, without any user part.
std::string_view authorityHost(std::string_view address) {
  address.remove_prefix(address.find("//") + 2);
  std::string_view authority = address.substr(0, address.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const releaseHosts hosts{"https://api.github.com", "https://github.com",
                                  {"github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com"},
                                  {}, {}};
  // The first line, when there is a second, is the address redirected from.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string from = latestAddress(hosts), location(input);
  if (const size_t nl = input.find('\n'); nl != std::string_view::npos) {
    from = std::string(input.substr(0, nl));
    location = std::string(input.substr(nl + 1));
  }
  const std::optional<std::string> next = redirectTarget(from, location, hosts);
  if (!next) return 0;
  if (!next->starts_with("https://")) std::abort();
  if (std::ranges::find(hosts.redirectHosts, authorityHost(*next)) == hosts.redirectHosts.end()) std::abort();
  if (redirectTarget(*next, *next, hosts) != next) std::abort();
  return 0;
}
