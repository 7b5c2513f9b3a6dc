// The pairing code under Windows data protection, alone and inside the
// settings file, and the settings path from AppData.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shell/shell_windows.h"

namespace quillmere {
namespace {

TEST(UserProtector, RoundTrips) {
  auto p = userProtector();
  for (std::string plain : {std::string("123456"), std::string("000000"), std::string(),
                            std::string("\0\xff binary \x01", 12), std::string(4000, 'q')}) {
    auto sealed = p->protect(plain);
    ASSERT_TRUE(sealed) << sealed.error().text;
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = p->unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, plain);
  }
}

TEST(UserProtector, RefusesWhatItDidNotSeal) {
  auto p = userProtector();
  auto sealed = p->protect("123456");
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  tampered.back() ^= 0x55;  // the integrity check
  std::string cut = sealed->substr(0, sealed->size() - 1);
  for (const std::string& bad : {std::string("123456"), std::string(), tampered, cut}) {
    auto opened = p->unprotect(bad);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().text.empty());
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quillmere-protect-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    file_.path = dir_ / "Quillmere" / "settings.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string content() const {
    std::ifstream in(dir_ / "Quillmere" / "settings.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
  std::unique_ptr<protector> p_ = userProtector();
  settingsFile file_{{}, p_.get()};
};

TEST_F(SettingsFile, CodeIsStoredProtectedAndReadBack) {
  const Config cfg{.Host = "192.168.1.20", .Secret = "042137", .Swap = true, .PointerSpeed = 70};
  ASSERT_TRUE(save(file_, cfg));
  std::string text = content();
  EXPECT_EQ(text.find("042137"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("{\"Host\":\"192.168.1.20\",\"Secret\":\"", 0), 0u) << text;
  EXPECT_NE(text.find("\",\"Swap\":true,\"PointerSpeed\":70}"), std::string::npos) << text;
  EXPECT_EQ(readConfig(file_), cfg);
}

TEST(ConfigPath, FollowsAppData) {
  const struct {
    const wchar_t* appData;
    std::filesystem::path want;
  } cases[] = {
      {L"C:\\Users\\测试\\AppData\\Roaming", L"C:\\Users\\测试\\AppData\\Roaming\\Quillmere\\settings.json"},
      {L"", L"Quillmere\\settings.json"},
  };
  for (auto c : cases) {
    ASSERT_EQ(_wputenv_s(L"AppData", c.appData), 0);
    EXPECT_EQ(configPath(), c.want) << narrow(c.appData);
  }
}

}  // namespace
}  // namespace quillmere
