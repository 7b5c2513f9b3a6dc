// The version numbers and the choice of the offered asset: pure functions,
// no network.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "update/check.h"

namespace quillmere {
namespace {

const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string goodDigest = "sha256:" + hex64;

// ---- numericVersion ----

struct versionCase {
  const char* text;
  bool ok;
  versionNumbers want;
};

class NumericVersion : public testing::TestWithParam<versionCase> {};

TEST_P(NumericVersion, ParsesOnlyThreePlainNumbers) {
  const versionCase& c = GetParam();
  result<versionNumbers> got = numericVersion(c.text);
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text, "版本号格式错误");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumericVersion,
    testing::Values(versionCase{"1.3.2", true, {1, 3, 2}}, versionCase{"0.0.0", true, {0, 0, 0}},
                      versionCase{"1.3.10", true, {1, 3, 10}},
                      versionCase{"16777215.16777215.16777215", true, {16777215, 16777215, 16777215}},
                      versionCase{"16777216.0.0", false, {}}, versionCase{"0.0.16777216", false, {}},
                      versionCase{"99999999999999999999.0.0", false, {}}, versionCase{"1.04.0", false, {}},
                      versionCase{"01.4.0", false, {}}, versionCase{"1.4.00", false, {}},
                      versionCase{"1.4", false, {}}, versionCase{"1.4.0.1", false, {}},
                      versionCase{"1.4.0-beta", false, {}}, versionCase{"", false, {}},
                      versionCase{"1..2", false, {}}, versionCase{".1.2.3", false, {}},
                      versionCase{"1.2.3.", false, {}}, versionCase{"+1.2.3", false, {}},
                      versionCase{"-1.2.3", false, {}}, versionCase{" 1.2.3", false, {}},
                      versionCase{"1.2.3 ", false, {}}, versionCase{"1.2. 3", false, {}},
                      versionCase{"a.b.c", false, {}}, versionCase{"1.2.3x", false, {}}));

// ---- selectUpgrade ----

releaseAsset exeAsset(std::string version = "1.4.0") {
  return {"Quillmere-" + version + ".exe", goodDigest, 2345678, 11};
}

releaseInfo release(std::string tag, std::vector<releaseAsset> assets) {
  return releaseInfo{std::move(tag), false, false, std::move(assets)};
}

struct selectCase {
  const char* name;
  releaseInfo info;
  const char* current;
  // Empty with `offered` false: no offer and no error.
  const char* err;
  bool offered;
};

class SelectUpgrade : public testing::TestWithParam<selectCase> {};

TEST_P(SelectUpgrade, Table) {
  const selectCase& c = GetParam();
  result<std::optional<upgrade>> got = selectUpgrade(c.info, c.current, ".exe");
  if (*c.err) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.err);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().text;
  ASSERT_EQ(got->has_value(), c.offered);
  if (!c.offered) return;
  EXPECT_EQ((*got)->tag, c.info.Tag);
  const std::string wanted = "Quillmere-" + c.info.Tag.substr(1) + ".exe";
  EXPECT_EQ((*got)->file, *std::ranges::find(c.info.Assets, wanted, &releaseAsset::Name));
}

releaseInfo flagged(bool draft, bool prerelease) {
  releaseInfo info = release("v1.4.0", {exeAsset()});
  info.Draft = draft;
  info.Prerelease = prerelease;
  return info;
}

releaseAsset withFacts(std::string digest, int64_t size) {
  releaseAsset a = exeAsset();
  a.Digest = std::move(digest);
  a.Size = size;
  return a;
}

const char* const noRelease = "没有正式版信息";
const char* const badVersion = "版本号格式错误";
const char* const noAsset = "发布页暂时没有对应的安装包";
const char* const badFacts = "GitHub 未提供有效的文件大小或校验值";

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectUpgrade,
    testing::Values(
        selectCase{"SameVersion", release("v1.3.2", {exeAsset("1.3.2")}), "1.3.2", "", false},
        selectCase{"Older", release("v1.3.1", {exeAsset("1.3.1")}), "1.3.2", "", false},
        selectCase{"OlderMajorNewerMinor", release("v0.9.9", {exeAsset("0.9.9")}), "1.3.2", "", false},
        selectCase{"NumbersNotText", release("v1.3.10", {exeAsset("1.3.10")}), "1.3.2", "", true},
        selectCase{"MinorTen", release("v1.10.0", {exeAsset("1.10.0")}), "1.9.9", "", true},
        selectCase{"Newer", release("v1.4.0", {exeAsset()}), "1.3.2", "", true},
        selectCase{"LargestNumber", release("v16777215.0.0", {exeAsset("16777215.0.0")}), "1.3.2", "", true},
        selectCase{"NoV", release("1.4.0", {exeAsset()}), "1.3.2", noRelease, false},
        selectCase{"CapitalV", release("V1.4.0", {exeAsset()}), "1.3.2", noRelease, false},
        selectCase{"EmptyTag", release("", {exeAsset()}), "1.3.2", noRelease, false},
        selectCase{"Draft", flagged(true, false), "1.3.2", noRelease, false},
        selectCase{"Prerelease", flagged(false, true), "1.3.2", noRelease, false},
        selectCase{"TwoNumbers", release("v1.4", {exeAsset("1.4")}), "1.3.2", badVersion, false},
        selectCase{"LeadingZero", release("v1.04.0", {exeAsset("1.04.0")}), "1.3.2", badVersion, false},
        selectCase{"Suffix", release("v1.4.0-beta", {exeAsset("1.4.0-beta")}), "1.3.2", badVersion, false},
        selectCase{"Beyond24Bits", release("v16777216.0.0", {exeAsset("16777216.0.0")}), "1.3.2", badVersion, false},
        selectCase{"BadCurrent", release("v1.4.0", {exeAsset()}), "1.3", badVersion, false},
        selectCase{"ZipOnly", release("v1.4.0", {{"Quillmere-1.4.0.zip", goodDigest, 10, 1}}), "1.3.2", noAsset, false},
        selectCase{"NameCase", release("v1.4.0", {{"quillmere-1.4.0.exe", goodDigest, 10, 1}}), "1.3.2", noAsset, false},
        selectCase{"NoAssets", release("v1.4.0", {}), "1.3.2", noAsset, false},
        selectCase{"UpperCasePrefix", release("v1.4.0", {withFacts("SHA256:" + hex64, 10)}), "1.3.2", badFacts, false},
        selectCase{"OtherAlgorithm", release("v1.4.0", {withFacts("sha512:" + hex64, 10)}), "1.3.2", badFacts, false},
        selectCase{"NoDigest", release("v1.4.0", {withFacts("", 10)}), "1.3.2", badFacts, false},
        selectCase{"Hex63", release("v1.4.0", {withFacts("sha256:" + hex64.substr(1), 10)}), "1.3.2", badFacts, false},
        selectCase{"Hex65", release("v1.4.0", {withFacts(goodDigest + "0", 10)}), "1.3.2", badFacts, false},
        selectCase{"NotHex", release("v1.4.0", {withFacts("sha256:" + hex64.substr(1) + "g", 10)}), "1.3.2", badFacts, false},
        selectCase{"SizeZero", release("v1.4.0", {withFacts(goodDigest, 0)}), "1.3.2", badFacts, false},
        selectCase{"SizeNegative", release("v1.4.0", {withFacts(goodDigest, -1)}), "1.3.2", badFacts, false},
        selectCase{"SizeOverLimit", release("v1.4.0", {withFacts(goodDigest, 67108865)}), "1.3.2", badFacts, false},
        selectCase{"SizeAtLimit", release("v1.4.0", {withFacts(goodDigest, 67108864)}), "1.3.2", "", true},
        selectCase{"SizeOne", release("v1.4.0", {withFacts(goodDigest, 1)}), "1.3.2", "", true},
        selectCase{"UpperCaseHexPassesHere",
                   release("v1.4.0", {withFacts("sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF", 1)}),
                   "1.3.2", "", true},
        selectCase{"FirstMatchIsTheOneChecked", release("v1.4.0", {withFacts(goodDigest, 0), exeAsset()}), "1.3.2",
                   badFacts, false},
        selectCase{"FirstMatchIsTheOneOffered",
                   release("v1.4.0", {{"Quillmere-1.4.0.zip", "", 0, 1}, exeAsset(), {"Quillmere-1.4.0.exe", goodDigest, 5, 99}}),
                   "1.3.2", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere
