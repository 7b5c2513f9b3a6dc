// The HTTPS transfer of the update: one GET of an address's body within a
// time limit, following only the redirects the hosts allow.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "update/body.h"
#include "update/hosts.h"

namespace quillmere {

// The shape of getRelease, so that downloads can be tested without a network.
using fetchFn = std::function<result<body>(const std::string& url, std::chrono::milliseconds limit)>;

// The absolute address a redirect from `from` to `location` leads to, when
// it may be followed: https, and the host (with ":port" when the address
// carries one) exactly one of hosts.redirectHosts.
std::optional<std::string> redirectTarget(const std::string& from, const std::string& location,
                                          const releaseHosts& hosts);

// One GET over HTTPS, for the release record and the package alike, within
// `limit` overall (every redirect hop and the body included). Redirects are
// followed only to https on an allowed host, at most four of them. Succeeds
// for status 200 only, once its headers are in.
result<body> getRelease(const std::string& url, std::chrono::milliseconds limit,
                        const releaseHosts& hosts = standardHosts());

}  // namespace quillmere
