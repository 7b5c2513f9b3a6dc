// The release record: what a release offers, read from its JSON as the
// parser's events arrive, and the offer chosen from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/body.h"

namespace quillmere {

struct releaseAsset {
  std::string Name;
  std::string Digest;  // "sha256:" and 64 hexadecimal digits
  int64_t Size = 0;
  int64_t ID = 0;
  bool operator==(const releaseAsset&) const = default;
};

struct releaseInfo {
  std::string Tag;
  bool Draft = false;
  bool Prerelease = false;
  std::vector<releaseAsset> Assets;
  bool operator==(const releaseInfo&) const = default;
};

// An offered update: the tag as received (with its "v") and the chosen asset.
struct upgrade {
  std::string tag;
  releaseAsset file;
  bool operator==(const upgrade&) const = default;
};

// One JSON release record: "tag_name" exactly, other keys in any letter case,
// null or missing values left zero; wrong types fail. Whatever follows the
// value is not read.
result<releaseInfo> decodeRelease(std::string_view json);
// The same from a response body, reading at most 1 MiB of it and no further
// than the value's end.
result<releaseInfo> readRelease(bodyStream& source);

}  // namespace quillmere
