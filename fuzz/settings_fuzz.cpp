// The settings reader on any file content: whatever it reads is written in
// the file's form and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/settings.h"
#include "support/fake_protector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  testing::fakeProtector fake;
  const std::optional<Config> read = decodeConfig(std::string_view(reinterpret_cast<const char*>(data), size), fake);
  if (!read) return 0;
  const Config& cfg = *read;
  const result<std::string> text = encodeConfig(cfg, fake);
  if (!text) std::abort();
  // One line, no white space between tokens, nothing after the object.
  if (text->empty() || text->front() != '{' || text->back() != '}' || text->find('\n') != std::string::npos)
    std::abort();
  if (decodeConfig(*text, fake) != cfg) std::abort();
  return 0;
}
