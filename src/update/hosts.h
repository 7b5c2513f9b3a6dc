// Where releases come from: the release service's hosts and the fixed
// addresses under them.
#pragma once

#include <string>
#include <vector>

#include "update/record.h"

namespace quillmere {

struct releaseHosts {
  std::string apiBase;       // scheme and host of the REST API
  std::string downloadBase;  // scheme and host of the download site
  // What a redirect may lead to, compared exactly with the new address's
  // host (and ":port" when the address carries one).
  std::vector<std::string> redirectHosts;
  // A PEM bundle trusted instead of the system store; empty in the program.
  std::string caFile;
  // "host:port:address" pins for the resolver; empty in the program.
  std::vector<std::string> resolve;
};

// GitHub's hosts, or whatever the build settings name.
const releaseHosts& standardHosts();

// The fixed addresses under the bases: the latest release record, the
// asset-by-number prefix (the number follows) and the direct download.
std::string latestAddress(const releaseHosts& hosts);
std::string assetPrefix(const releaseHosts& hosts);
std::string directAddress(const releaseHosts& hosts, const upgrade& offer);

}  // namespace quillmere
