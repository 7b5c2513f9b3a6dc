// The PE header reader on any file: staging accepts a file only when its
// headers are all there and name a 64-bit x86 program that is not a DLL, and
// refuses everything else with one of its two texts.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/package.h"

namespace {

namespace fs = std::filesystem;

uint32_t le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// The headers as the program's one accepted kind must have them.
bool x64Program(const uint8_t* data, size_t size) {
  if (size < 64 || data[0] != 'M' || data[1] != 'Z') return false;
  const uint64_t nt = le(data + 0x3C, 4);
  if (nt + 24 > size || std::memcmp(data + nt, "PE\0\0", 4) != 0) return false;
  const uint32_t sections = le(data + nt + 6, 2), optional = le(data + nt + 20, 2);
  if (le(data + nt + 4, 2) != 0x8664 || (le(data + nt + 22, 2) & 0x2000) != 0) return false;
  const uint64_t optionalAt = nt + 24;
  if (optional == 1 || optionalAt + optional + uint64_t(sections) * 40 > size) return false;
  if (optional > 0 && le(data + optionalAt, 2) != 0x10B && le(data + optionalAt, 2) != 0x20B) return false;
  return true;
}

// One directory for the whole run, in memory where the system has one: a
// file system with a journal makes every run a hundred times slower.
// Never destroyed, so that the removal at exit can still name it.
const fs::path& scratch() {
  static const fs::path* dir = [] {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "quillmere-pe-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch(), ignored);
    });
    return new fs::path(pattern);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path package = scratch() / "Quillmere-1.4.0.exe", next = scratch() / "next.exe";
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    if (!out) std::abort();
  }
  const quillmere::result<> staged = quillmere::stagePackage(scratch(), package);
  if (staged.has_value() != x64Program(data, size)) std::abort();
  if (staged) {
    if (fs::exists(package) || fs::file_size(next) != size) std::abort();
    fs::remove(next);
  } else if (staged.error().text != "安装包不是有效的 Windows 程序" &&
             staged.error().text != "安装包不是 Windows x64 程序") {
    std::abort();
  }
  return 0;
}
