#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/event.h"

namespace quillmere {
namespace {

struct frameCase {
  Event ev;
  frame bytes;
};

// Known frames, byte for byte, in both directions.
TEST(Frame, EncodesAndDecodesKnownFrames) {
  const std::vector<frameCase> cases = {
      {{kindMove, -3, 5}, {0x04, 0xFF, 0xFF, 0xFF, 0xFD, 0x00, 0x00, 0x00, 0x05}},
      {{kindButton, 1, 1}, {0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}},
      {{kindHeartbeat, 0x514D0001 + 2, (1920 << 16) | 1080}, {0x00, 0x51, 0x4D, 0x00, 0x03, 0x07, 0x80, 0x04, 0x38}},
      {{kindHeartbeat, 0x514D0001 - 2, 0}, {0x00, 0x51, 0x4C, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
      {{kindPosition, INT32_MIN, INT32_MAX}, {0x08, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF}},
      {{kindWheel, -1, -120}, {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x88}},
      {{frameKind(255), 0x01020304, -0x01020305}, {0xFF, 0x01, 0x02, 0x03, 0x04, 0xFE, 0xFD, 0xFC, 0xFB}},
  };
  for (const auto& c : cases) {
    frame out{};
    encode(c.ev, out.data());
    EXPECT_EQ(out, c.bytes) << kindName(c.ev.Kind) << " " << c.ev.A << " " << c.ev.B;
    EXPECT_EQ(decode(c.bytes.data()), c.ev) << kindName(c.ev.Kind);
  }
}

TEST(Frame, RoundTripsExtremeValues) {
  const std::vector<frameKind> kinds = {kindHeartbeat, kindKey, kindPosition, frameKind(9), frameKind(0x7F), frameKind(0x80), frameKind(255)};
  const std::vector<int32_t> values = {INT32_MIN, INT32_MIN + 1, -32768, -1, 0, 1, 255, 256, 32767, INT32_MAX - 1, INT32_MAX};
  for (const auto k : kinds)
    for (const auto a : values)
      for (const auto b : values) {
        const Event ev{k, a, b};
        frame out{};
        encode(ev, out.data());
        ASSERT_EQ(decode(out.data()), ev) << int(k) << " " << a << " " << b;
      }
}

// Every 9-byte pattern decodes; a frame's bytes survive decode-then-encode.
TEST(Frame, AnyBytesDecodeAndReencodeUnchanged) {
  for (int seed = 0; seed < 4096; ++seed) {
    frame in{};
    for (size_t k = 0; k < in.size(); ++k) in[k] = uint8_t((seed * 131 + int(k) * 37) ^ (seed >> (k % 8)));
    frame out{};
    encode(decode(in.data()), out.data());
    ASSERT_EQ(out, in);
  }
}

TEST(Frame, NamesEveryKind) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "kindHeartbeat"}, {1, "kindTakeControl"}, {2, "kindRelease"},     {3, "kindKey"},
      {4, "kindMove"},      {5, "kindButton"},      {6, "kindWheel"},       {7, "kindStopSending"},
      {8, "kindPosition"},  {9, "kind(9)"},         {42, "kind(42)"},       {255, "kind(255)"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(kindName(frameKind(kind)), name);
  // The text stays valid for later callers.
  const char* first = kindName(frameKind(42));
  kindName(frameKind(43));
  EXPECT_STREQ(first, "kind(42)");
}

}  // namespace
}  // namespace quillmere
