/*
 * Makes the inputs of update tests: a scratch directory tied to an object's lifetime, a PE image
 * assembled in a string, and an offer whose digest and size come from the package itself, so that
 * they match it.
 */
#include "support/update_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quillmere::test_support {
namespace {

// Little-endian, as PE fields are: 0x8664 is stored as the bytes 64 86.
void put16(std::string& s, size_t at, uint16_t v) {
  s[at] = char(v & 0xFF);
  s[at + 1] = char(v >> 8);
}

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

}  // namespace

scratchDir::scratchDir() {
  char name[] = "/tmp/quillmere-update-test-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
  path_ = name;
}

scratchDir::~scratchDir() {
  std::error_code ignored;
  // Without write and search rights on the directory, which a test may have taken away, its
  // entries could not be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string peImage(uint16_t machine, uint16_t characteristics, size_t size) {
  // Signature and COFF header take 24 bytes, so the section table starts at 128 + 24 + 240 = 392
  // and the headers end at 432; a smaller size is raised to that.
  constexpr size_t ntAt = 0x80, optionalSize = 0xF0, sectionsAt = ntAt + 24 + optionalSize, headersEnd = sectionsAt + 40;
  std::string image(std::max(size, headersEnd), '\0');
  for (size_t i = headersEnd; i < image.size(); ++i) image[i] = char(i * 131 + 7);
  image[0] = 'M';
  image[1] = 'Z';
  put32(image, 0x3C, ntAt);
  // The explicit length keeps the two NULs, where a plain C string would end.
  image.replace(ntAt, 4, std::string("PE\0\0", 4));
  put16(image, ntAt + 4, machine);
  put16(image, ntAt + 6, 1);  // one section
  put16(image, ntAt + 20, optionalSize);
  put16(image, ntAt + 22, characteristics);
  put16(image, ntAt + 24, 0x20B);  // PE32+
  image.replace(sectionsAt, 5, ".text");
  return image;
}

upgrade offerFor(std::string_view package, int64_t id) {
  return upgrade{"v1.4.0", releaseAsset{"Quillmere-1.4.0.exe", digestOf(package), int64_t(package.size()), id}};
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quillmere::test_support
