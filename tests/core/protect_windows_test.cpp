// The pairing code under Windows data protection, alone and inside the
// settings file, and the settings path from AppData.
#include <windows.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "core/settings.h"
#include "platform/system_error.h"
#include "platform/utf16_windows.h"

namespace quillmere {
namespace {

// Each result is asserted before it is dereferenced, for protect and unprotect alike.
TEST(UserProtector, RoundTrips) {
  auto p = userProtector();
  // The explicit length keeps the leading NUL, at which a plain C string would end. Twelve counts
  // the eleven bytes written out and the literal's own terminating NUL.
  for (std::string plain : {std::string("123456"), std::string("000000"), std::string(),
                            std::string("\0\xff binary \x01", 12), std::string(4000, 'q')}) {
    auto sealed = p->protect(plain);
    ASSERT_TRUE(sealed) << sealed.error().text;
    // An empty string is found at position 0 of any text, so this check would fail for the empty
    // sample.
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
  // Two inputs that were never sealed, one with its last byte altered and one a byte short.
  for (const std::string& bad : {std::string("123456"), std::string(), tampered, cut}) {
    auto opened = p->unprotect(bad);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().text.empty());
  }
}

class SettingsFile : public testing::Test {
 protected:
  // The process id and the test name keep parallel runs apart, and leftovers under the same name
  // are removed first. The folder is not created here, so save has to make it and its Quillmere
  // child.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quillmere-protect-" + std::to_string(GetCurrentProcessId()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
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
  // Declared before file_, which holds the raw pointer: members are built in this order and
  // destroyed in reverse.
  std::unique_ptr<protector> p_ = userProtector();
  settingsFile file_{{}, p_.get()};
};

TEST_F(SettingsFile, CodeIsStoredProtectedAndReadBack) {
  const Config cfg{.Host = "192.168.1.20", .Secret = "042137", .Swap = true, .PointerSpeed = 70};
  ASSERT_TRUE(save(file_, cfg));
  std::string text = content();
  EXPECT_EQ(text.find("042137"), std::string::npos) << text;
  // Searching back from position 0 can match only at the start, so this pins the prefix. Layout is
  // zero and therefore absent.
  EXPECT_EQ(text.rfind("{\"Host\":\"192.168.1.20\",\"Secret\":\"", 0), 0u) << text;
  EXPECT_NE(text.find("\",\"Swap\":true,\"PointerSpeed\":70}"), std::string::npos) << text;
  EXPECT_EQ(readConfig(file_), cfg);
}

// A failed save names the path and then the system's message for its error
// code, in the user's language, never the C runtime's English words.
TEST_F(SettingsFile, SaveFailuresReadInTheSystemsWords) {
  namespace fs = std::filesystem;
  const fs::path folder = dir_ / "Quillmere";
  const fs::path tmp = folder / "settings.json.tmp";
  const struct {
    const char* name;
    std::function<void()> arrange;
    fs::path named;
    DWORD code;
  } cases[] = {
      {"folder is a file", [&] { std::ofstream(folder) << "x"; }, folder, ERROR_DIRECTORY},
      {"temporary name is a directory", [&] { fs::create_directories(tmp / "x"); }, tmp, ERROR_ACCESS_DENIED},
      {"settings name is a directory", [&] { fs::create_directories(file_.path / "x"); }, file_.path,
       ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty dir_, since the obstacle of the row before could otherwise
    // stop this one too.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.arrange();
    const auto r = save(file_, Config{0, "10.0.0.1", "", false, 0});
    ASSERT_FALSE(r) << c.name;
    // The expected words are looked up at run time, so the test does not depend on the user's
    // language.
    const std::string words = systemMessage(std::error_code(int(c.code), std::system_category()));
    EXPECT_EQ(r.error().text, pathText(c.named) + ": " + words) << c.name;
    EXPECT_EQ(r.error().text.find(std::generic_category().message(EACCES)), std::string::npos) << c.name;
  }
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
    // On Windows an empty value removes the variable, so the second row covers a missing AppData,
    // which gives a relative path.
    ASSERT_EQ(_wputenv_s(L"AppData", c.appData), 0);
    EXPECT_EQ(configPath(), c.want) << narrow(c.appData);
  }
}

}  // namespace
}  // namespace quillmere
