// The release check: the version rule, the choice of the offered asset, and
// the check itself (the latest record fetched, read and chosen from).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "update/check.h"
#include "update/fetch.h"

namespace quillmere {
namespace {

constexpr const char* errNoRelease = "没有正式版信息";
constexpr const char* errVersion = "版本号格式错误";
constexpr const char* errNoAsset = "发布页暂时没有对应的安装包";
constexpr const char* errAssetFacts = "GitHub 未提供有效的文件大小或校验值";

constexpr int64_t packageRoom = int64_t(64) << 20;  // the largest package offered
constexpr auto recordLimit = std::chrono::seconds(20);

}  // namespace

result<versionNumbers> numericVersion(std::string_view text) {
  versionNumbers out{};
  size_t part = 0;
  for (;;) {
    const size_t dot = text.find('.');
    const std::string_view digits = text.substr(0, dot);
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool plain = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                       (digits.size() == 1 || digits[0] != '0') && value <= 0xFFFFFF;
    if (part == out.size() || !plain) return fail(errVersion);
    out[part++] = value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (part != out.size()) return fail(errVersion);
  return out;
}

result<std::optional<upgrade>> selectUpgrade(const releaseInfo& info, std::string_view current,
                                             std::string_view extension) {
  if (info.Draft || info.Prerelease || !info.Tag.starts_with('v')) return fail(errNoRelease);
  const std::string_view latestText = std::string_view(info.Tag).substr(1);
  result<versionNumbers> latest = numericVersion(latestText);
  if (!latest) return std::unexpected(latest.error());
  result<versionNumbers> running = numericVersion(current);
  if (!running) return std::unexpected(running.error());
  if (*latest <= *running) return std::nullopt;

  const std::string wanted = "Quillmere-" + std::string(latestText) + std::string(extension);
  const auto asset = std::ranges::find(info.Assets, wanted, &releaseAsset::Name);
  if (asset == info.Assets.end()) return fail(errNoAsset);
  constexpr std::string_view prefix = "sha256:";
  const std::string_view hex = std::string_view(asset->Digest).substr(std::min(prefix.size(), asset->Digest.size()));
  const bool digestOk = asset->Digest.starts_with(prefix) && hex.size() == 64 &&
                        std::ranges::all_of(hex, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!digestOk || asset->Size < 1 || asset->Size > packageRoom) return fail(errAssetFacts);
  return upgrade{info.Tag, *asset};
}

result<std::optional<upgrade>> checkRelease(std::string_view current, std::string_view extension,
                                            const releaseHosts& hosts) {
  result<body> response = getRelease(latestAddress(hosts), recordLimit, hosts);
  if (!response) return std::unexpected(response.error());
  result<releaseInfo> info = readRelease(**response);
  response->reset();
  if (!info) return std::unexpected(info.error());
  return selectUpgrade(*info, current, extension);
}

}  // namespace quillmere
