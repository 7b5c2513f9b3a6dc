// The version the program ships with, the titles built from it, and the
// refusal text, which names whatever file the program runs as.
#include <gtest/gtest.h>

#include <string>

#include "version/version.h"

namespace quillmere {
namespace {

// The one place besides the project line that names the version: a bump
// changes both.
TEST(Version, IsTheShippedOne) { EXPECT_EQ(version, "1.3.2"); }

TEST(Version, TitlesFollowIt) {
  EXPECT_EQ(windowTitle, "Quillmere " + std::string(version) + "  ·  双机键鼠");
  EXPECT_EQ(olderTitle, "Quillmere  ·  双机键鼠");
  EXPECT_EQ(olderTitle.size(), 27u);
}

TEST(Version, RefusalNamesTheProgramsFile) {
  const std::string before = "另一个版本的 Quillmere 仍在运行。请在 Windows 右下角托盘右键点击 Quillmere，选择「退出」，然后重新打开 ";
  const std::string after = "。右上角的 × 只会隐藏窗口。";
  const struct {
    std::string fileName, want;
  } rows[] = {
      {"Quillmere-1.3.2.exe",
       "另一个版本的 Quillmere 仍在运行。请在 Windows 右下角托盘右键点击 Quillmere，选择「退出」，"
       "然后重新打开 Quillmere-1.3.2.exe。右上角的 × 只会隐藏窗口。"},
      // Kept after a self-update, or renamed by the user.
      {"Quillmere-1.2.0.exe", before + "Quillmere-1.2.0.exe" + after},
      {"我的 Quillmere.exe", before + "我的 Quillmere.exe" + after},
      // The system could not tell: the name the build gives it.
      {"", before + "Quillmere-" + std::string(version) + ".exe" + after},
  };
  for (const auto& r : rows) EXPECT_EQ(refusalText(r.fileName), r.want) << r.fileName;
}

}  // namespace
}  // namespace quillmere
