#include <gtest/gtest.h>

#include <system_error>

#include "platform/system_error.h"

namespace quillmere {
namespace {

// The step's words one space apart, even an empty one, then ": " and the
// system's words; a step with no words is the system's words alone.
TEST(SystemFailure, NamesTheStepThenGivesTheSystemsWords) {
  const std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::string words = systemMessage(ec);
  const struct {
    std::initializer_list<std::string_view> step;
    std::string want;
  } rows[] = {
      {{}, words},
      {{"/home/a/settings.json"}, "/home/a/settings.json: " + words},
      {{"open", "/tmp/x.exe"}, "open /tmp/x.exe: " + words},
      {{"rename", "/tmp/a", "/tmp/b"}, "rename /tmp/a /tmp/b: " + words},
      {{""}, ": " + words},
      {{"rename", "", "/tmp/b"}, "rename  /tmp/b: " + words},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    const auto got = systemFailure(ec, row.step);
    EXPECT_EQ(got.error().text, row.want);
    EXPECT_EQ(got.error().tag, nullptr);
  }
}

}  // namespace
}  // namespace quillmere
