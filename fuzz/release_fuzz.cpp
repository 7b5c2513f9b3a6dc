// The release record as any server may send it: the same result from the
// text and from a body that arrives in pieces or breaks off, read only up to
// its 1 MiB bound, and an offer only when the record names a newer plain
// version and a usable asset of its exact name. An input that starts with a
// zero byte is no JSON text: the rest of it describes a record that the
// harness writes out itself (drafts, prereleases, asset sizes at their
// bound, lists at and past 1,000 assets, "assets":null, nesting at and past
// its limit, padding to 1 MiB and one byte past it, a body that breaks off),
// so the decoded record is compared with the one the harness meant.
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
#include <vector>

#include "script.h"
#include "update/check.h"
#include "update/record.h"

namespace {

using namespace quillmere;

constexpr std::string_view current = "1.3.2";
constexpr versionNumbers currentNumbers = {1, 3, 2};
constexpr size_t recordBound = size_t(1) << 20;  // what a body may hold of the record
constexpr int64_t packageBound = int64_t(64) << 20;
constexpr size_t assetBound = 1000;
constexpr int nestingBound = 64;  // objects and arrays open at once, the record's own included
constexpr const char* unreadable = "无法读取 GitHub 发布信息";

// Hands out the text in pieces of a fixed size; fails once `failAt` bytes
// have gone (never, when it is past the end).
class piecewiseBody final : public bodyStream {
 public:
  piecewiseBody(std::string_view text, size_t piece, size_t failAt = SIZE_MAX)
      : text_(text), piece_(piece), left_(failAt) {}
  result<size_t> read(char* into, size_t n) override {
    if (left_ == 0 && !text_.empty()) return fail("the transfer broke off");
    const size_t k = std::min({n, piece_, text_.size(), left_});
    std::memcpy(into, text_.data(), k);
    text_.remove_prefix(k);
    left_ -= k;
    return k;
  }

 private:
  std::string_view text_;
  size_t piece_;
  size_t left_;
};

// A record written out by the harness, and what decoding it must give.
struct generated {
  std::string text;
  std::optional<releaseInfo> meant;  // none: the record must be refused
  size_t piece = 1;
  size_t failAt = SIZE_MAX;
  bool padded = false;  // about 1 MiB long
};

const std::string goodDigest = "sha256:" + std::string(32, 'a') + std::string(32, '9');

generated generate(script& in) {
  static constexpr const char* tags[] = {"v1.4.0", "v1.3.3", "v1.3.2", "v1.3.1", "1.4.0", "v2.0.0",
                                         "v1.04.0", "v16777215.0.0"};
  static constexpr int64_t sizes[] = {1, 0, packageBound, packageBound + 1, -1, 2345678, INT64_MAX, 67108863};
  const std::string digests[] = {goodDigest, "SHA256:" + goodDigest.substr(7), goodDigest.substr(0, 70),
                                 "sha256:" + std::string(64, 'F'), "", goodDigest + "0",
                                 "sha256:" + std::string(63, '0') + "g", "sha256:" + std::string(64, '0')};
  generated g;
  releaseInfo info;
  bool refused = false;
  const uint8_t flags = in.byte(), more = in.byte();
  const bool upper = flags & 0x20;  // member names in capitals ("tag_name" must stay exact)
  const auto key = [&](std::string name) {
    if (upper) std::ranges::transform(name, name.begin(), [](char c) { return char(std::toupper(c)); });
    return "\"" + name + "\":";
  };
  std::string body;
  const auto member = [&](const std::string& m) { body += (body.empty() ? "" : ",") + m; };

  info.Tag = tags[in.byte() % std::size(tags)];
  if (more & 0x01) member("\"tag_name\":\"v9.9.9\"");  // the later one counts
  if (more & 0x02) {
    member(key("TAG_name") + "\"v9.9.9\"");  // only the exact key is the tag
  }
  member("\"tag_name\":\"" + info.Tag + "\"");
  if (more & 0x40) member(key(more & 0x80 ? "tag_NAME" : "TAG_name") + "\"v9.9.9\"");  // nor after it
  if (flags & 0x01) {
    info.Draft = flags & 0x02;
    member(key("draft") + (info.Draft ? "true" : "false"));
  } else if (more & 0x04) {
    member(key("draft") + "null");
  }
  if (flags & 0x04) {
    info.Prerelease = flags & 0x08;
    member(key("prerelease") + (info.Prerelease ? "true" : "false"));
  }

  // The assets: a count near the limit or a few, the wanted file at one
  // place in the list (or nowhere), a second one of its name after it. The
  // others in a long list are empty objects, so that a thousand of them
  // cost little to read.
  const uint8_t c = in.byte();
  static constexpr size_t longLists[] = {999, assetBound, assetBound + 1, assetBound};
  const size_t count = c >= 0xF0 ? longLists[c & 3] : c % 6;
  const size_t wanted = count == 0 ? 0 : in.byte() % (count + 1);
  const int64_t size = sizes[in.byte() % std::size(sizes)];
  const std::string& digest = digests[in.byte() % std::size(digests)];
  const std::string name = "Quillmere-" + info.Tag.substr(info.Tag.starts_with('v') ? 1 : 0) + ".exe";
  std::string list = "[";
  for (size_t i = 0; i < count; ++i) {
    releaseAsset a;
    if (i == wanted) {
      a = {name, digest, size, int64_t(i) + 1};
    } else if (i == wanted + 1 && (more & 0x08)) {
      a = {name, goodDigest, 1000, int64_t(i) + 1};
    } else if (count <= 5) {
      a = {i % 2 ? name.substr(0, name.size() - 4) + ".zip" : "a", "", 0, int64_t(i) + 1};
    }
    std::string fields;
    if (a.ID) fields += "," + key("id") + std::to_string(a.ID);
    if (!a.Name.empty()) fields += "," + key("name") + "\"" + a.Name + "\"";
    if (a.Size) fields += "," + key("size") + std::to_string(a.Size);
    if (!a.Digest.empty()) fields += "," + key("digest") + "\"" + a.Digest + "\"";
    list += (i ? ",{" : "{") + fields.substr(fields.empty() ? 0 : 1) + "}";
    info.Assets.push_back(std::move(a));
  }
  list += "]";
  refused |= count > assetBound;
  member(key("assets") + list);
  if (more & 0x10) {
    member(key("assets") + "null");  // null empties the list read before it
    info.Assets.clear();
  }

  // A value under a key of no field, nested to about the limit.
  if (more & 0x20) {
    const int depth = 60 + in.byte() % 8;
    member("\"reactions\":" + std::string(size_t(depth), '[') + std::string(size_t(depth), ']'));
    refused |= 1 + depth > nestingBound;
  }

  g.text = "{" + body + "}";
  // White space after the record's first brace, to a length about the
  // body's bound; only for a second byte of one value too, since such a
  // record costs as much as a thousand short ones.
  if (const uint8_t p = in.byte(); (p & 0xF8) == 0x80 && in.byte() == 0xA5) {
    const size_t target = recordBound + (p & 7) - 3;
    g.padded = true;
    g.text.insert(1, target - g.text.size(), ' ');
  }
  if (const uint8_t f = in.byte(); f & 0x80) g.failAt = g.text.size() * (f & 0x7F) / 128;
  g.piece = g.text.size() > 65536 ? 4096 + in.byte() * 97 : 1 + in.byte() % 13;
  if (!refused) g.meant = std::move(info);
  return g;
}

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

// The body gives what the text's first bytes give: as many as arrived before
// it broke off, at most the bound.
void checkStreamed(std::string_view text, const result<releaseInfo>& whole, size_t piece, size_t failAt) {
  piecewiseBody source(text, piece, failAt);
  const result<releaseInfo> streamed = readRelease(source);
  const size_t arrived = std::min(failAt, recordBound);
  const result<releaseInfo> prefix = arrived >= text.size() ? whole : decodeRelease(text.substr(0, arrived));
  if (streamed.has_value() != prefix.has_value() || (streamed && *streamed != *prefix)) std::abort();
  if (!streamed && streamed.error().text != unreadable) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 0) {
    script in(data + 1, size - 1);
    const generated g = generate(in);
    const auto check = [&](const result<releaseInfo>& got, bool arrived) {
      if (arrived && g.meant ? !got || *got != *g.meant : got || got.error().text != unreadable) std::abort();
    };
    // The text itself, but for the long ones: their point is the body's bound.
    if (!g.padded) check(decodeRelease(g.text), true);
    // The record ends with the text: a body cut short of that is refused.
    piecewiseBody source(g.text, g.piece, g.failAt);
    check(readRelease(source), std::min(g.failAt, recordBound) >= g.text.size());
    if (g.meant) checkOffer(*g.meant);
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const result<releaseInfo> info = decodeRelease(text);
  if (!info && info.error().text != unreadable) std::abort();
  checkStreamed(text, info, 1 + size % 13, SIZE_MAX);
  if (info) checkOffer(*info);
  checkVersionRule(text);
  return 0;
}
