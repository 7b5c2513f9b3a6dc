// The release service's hosts, from the build settings, and the fixed
// addresses under them.
#include <string_view>

#include "update/hosts.h"

namespace quillmere {
namespace {

constexpr std::string_view repoPath = "/repos/norvak/Quillmere/releases/";
constexpr std::string_view downloadPath = "/norvak/Quillmere/releases/download/";

// Empty items are dropped, so "a,,b" gives a and b. Spaces are kept, and would defeat the exact
// host comparison in redirectTarget.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (std::string_view item = list.substr(0, comma); !item.empty()) out.emplace_back(item);
    // Without this exit, npos + 1 would wrap to 0, remove nothing and loop forever on the last
    // item.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

const releaseHosts& standardHosts() {
  static const releaseHosts hosts{QUILLMERE_RELEASE_API_BASE, QUILLMERE_DOWNLOAD_BASE,
                                  splitList(QUILLMERE_REDIRECT_HOSTS), QUILLMERE_TEST_CA, {}};
  return hosts;
}

// The path brings its own leading slash, so the base must end without one.
std::string latestAddress(const releaseHosts& hosts) { return hosts.apiBase + std::string(repoPath) + "latest"; }

// getRelease also matches addresses against this prefix to decide whether to ask for
// application/octet-stream.
std::string assetPrefix(const releaseHosts& hosts) { return hosts.apiBase + std::string(repoPath) + "assets/"; }

std::string directAddress(const releaseHosts& hosts, const upgrade& offer) {
  return hosts.downloadBase + std::string(downloadPath) + offer.tag + "/" + offer.file.Name;
}

}  // namespace quillmere
