// The release record as any server may send it: the same result from the
// text and from a body that arrives in pieces, and an offer only when the
// record names a newer plain version and a usable asset of its exact name.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "update/check.h"
#include "update/record.h"

namespace {

using namespace quillmere;

constexpr std::string_view current = "1.3.2";
constexpr versionNumbers currentNumbers = {1, 3, 2};

// Hands out the text in pieces of a fixed size.
class piecewiseBody final : public bodyStream {
 public:
  piecewiseBody(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
  result<size_t> read(char* into, size_t n) override {
    const size_t k = std::min({n, piece_, text_.size()});
    std::memcpy(into, text_.data(), k);
    text_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view text_;
  size_t piece_;
};

// The version rule, written out again: three parts of plain decimal digits
// without leading zeros, each at most 16777215.
bool plainVersion(std::string_view text, versionNumbers& out) {
  size_t part = 0;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view digits = text.substr(0, dot);
    if (part == 3 || digits.empty() || digits.size() > 8 || (digits.size() > 1 && digits[0] == '0')) return false;
    uint32_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + uint32_t(c - '0');
    }
    if (v > 0xFFFFFF) return false;
    out[part++] = v;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return part == 3;
}

bool usableDigest(std::string_view digest) {
  if (!digest.starts_with("sha256:") || digest.size() != 7 + 64) return false;
  for (char c : digest.substr(7))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

void checkVersionRule(std::string_view text) {
  versionNumbers want{};
  const bool plain = plainVersion(text, want);
  const result<versionNumbers> got = numericVersion(text);
  if (got.has_value() != plain) std::abort();
  if (got && *got != want) std::abort();
  if (!got && got.error().text != "版本号格式错误") std::abort();
}

// selectUpgrade against the rules written out again, step by step.
void checkOffer(const releaseInfo& info) {
  const result<std::optional<upgrade>> got = selectUpgrade(info, current, ".exe");
  const auto refused = [&](const char* text) {
    if (got || got.error().text != text) std::abort();
  };
  versionNumbers latest{};
  if (info.Draft || info.Prerelease || !info.Tag.starts_with('v')) return refused("没有正式版信息");
  if (!plainVersion(std::string_view(info.Tag).substr(1), latest)) return refused("版本号格式错误");
  if (latest <= currentNumbers) {
    if (!got || got->has_value()) std::abort();  // no offer and no error
    return;
  }
  const std::string wanted = "Quillmere-" + info.Tag.substr(1) + ".exe";
  const auto first = std::ranges::find(info.Assets, wanted, &releaseAsset::Name);
  if (first == info.Assets.end()) return refused("发布页暂时没有对应的安装包");
  if (!usableDigest(first->Digest) || first->Size < 1 || first->Size > (int64_t(64) << 20))
    return refused("GitHub 未提供有效的文件大小或校验值");
  if (!got || !got->has_value() || **got != upgrade{info.Tag, *first}) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const result<releaseInfo> info = decodeRelease(text);
  if (!info && info.error().text != "无法读取 GitHub 发布信息") std::abort();
  if (size <= (size_t(1) << 20)) {
    piecewiseBody source(text, 1 + size % 13);
    const result<releaseInfo> streamed = readRelease(source);
    if (streamed.has_value() != info.has_value() || (streamed && *streamed != *info)) std::abort();
  }
  if (info) checkOffer(*info);
  checkVersionRule(text);
  return 0;
}
