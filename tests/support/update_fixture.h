// Files for the update tests and benchmark: scratch directories, small PE
// images and published digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/package_digest.h"
#include "update/record.h"

namespace quillmere::test_support {

// A fresh directory under /tmp, removed with everything in it.
class scratchDir {
 public:
  scratchDir();
  ~scratchDir();
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline constexpr uint16_t machineI386 = 0x014C;
inline constexpr uint16_t machineAmd64 = 0x8664;
inline constexpr uint16_t machineArm64 = 0xAA64;
inline constexpr uint16_t imageExecutable = 0x0022;  // executable, large-address aware
inline constexpr uint16_t imageDll = 0x2000;

// The headers of a PE image with one section: DOS header and stub, "PE\0\0",
// the COFF header with `machine` and `characteristics`, a PE32+ optional
// header and the section table; padded to `size` bytes with a pattern.
std::string peImage(uint16_t machine, uint16_t characteristics, size_t size = 1024);

// An offer for version 1.4.0 of `package`, with the asset number `id`.
upgrade offerFor(std::string_view package, int64_t id);

void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFile(const std::filesystem::path& path);

}  // namespace quillmere::test_support
