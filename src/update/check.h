// The release check: the version rule and the choice of the offered asset,
// and the check that fetches the latest record and chooses from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "update/hosts.h"
#include "update/record.h"

namespace quillmere {

using versionNumbers = std::array<uint32_t, 3>;

// Three plain decimal numbers of at most 24 bits, separated by dots.
result<versionNumbers> numericVersion(std::string_view text);

// The offer for a release newer than `current`, none when it is not newer.
result<std::optional<upgrade>> selectUpgrade(const releaseInfo& info, std::string_view current,
                                             std::string_view extension);

// Fetches the latest release record and selects from it.
result<std::optional<upgrade>> checkRelease(std::string_view current, std::string_view extension,
                                            const releaseHosts& hosts = standardHosts());

}  // namespace quillmere
