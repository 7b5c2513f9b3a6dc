// Hexadecimal text as digests and file names carry it.
#include <gtest/gtest.h>

#include "base/hex.h"

namespace quillmere {
namespace {

TEST(HexText, TwoLowerCaseDigitsPerByteInOrder) {
  const unsigned char bytes[] = {0x00, 0x01, 0x0f, 0x10, 0x9a, 0xab, 0xf0, 0xff};
  EXPECT_EQ(hexText(bytes, sizeof bytes), "00010f109aabf0ff");
  EXPECT_EQ(hexText(bytes, 0), "");
}

}  // namespace
}  // namespace quillmere
