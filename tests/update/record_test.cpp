// The release record's reader: pure functions, no network.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "update/record.h"

// Live heap bytes, and their peak since the last reset: every allocation of
// this program goes through these.
namespace {
// Constant-initialised, so allocations made while other globals are constructed are counted
// correctly. They are atomic because they cover the whole process, including the threads the tests
// start.
std::atomic<int64_t> heapLive{0}, heapPeak{0};
// The header in front of each block keeps its size. A full maximum alignment is used, rather than
// sizeof(size_t), so that the pointer handed out stays as aligned as the one from malloc.
constexpr size_t heapHeader = alignof(std::max_align_t);

// With a 16-byte header, a request for 100 bytes takes 116 from malloc, stores 100 at the front
// and returns the address 16 bytes in. Only the 100 are counted, so the header does not enter the
// measurement.
void* countedNew(size_t n) {
  auto* block = static_cast<char*>(std::malloc(n + heapHeader));
  if (!block) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(block) = n;
  // The atomic addition yields the new total, so `now` is the exact level this allocation brought
  // about, even when other threads allocate at the same time.
  const int64_t now = heapLive += int64_t(n);
  // Raises the peak to `now` unless it is already as high. A failed exchange reloads `seen`, so
  // the loop ends either when this thread has stored its value or when another has stored one at
  // least as large.
  for (int64_t seen = heapPeak; now > seen && !heapPeak.compare_exchange_weak(seen, now);) {
  }
  return block + heapHeader;
}

void countedDelete(void* p) {
  // Deleting null is allowed, and there is no header in front of a null pointer.
  if (!p) return;
  char* block = static_cast<char*>(p) - heapHeader;
  heapLive -= int64_t(*reinterpret_cast<size_t*>(block));
  std::free(block);
}
}  // namespace

// These forms must be replaced together. A pointer from countedNew lies past the start of its
// malloc block, so a delete that passed it straight to free would corrupt the heap.
void* operator new(size_t n) { return countedNew(n); }
void* operator new[](size_t n) { return countedNew(n); }
void operator delete(void* p) noexcept { countedDelete(p); }
void operator delete[](void* p) noexcept { countedDelete(p); }
// The size given by the compiler is ignored; the header's own figure is used, so what is
// subtracted is exactly what was added.
void operator delete(void* p, size_t) noexcept { countedDelete(p); }
void operator delete[](void* p, size_t) noexcept { countedDelete(p); }

namespace quillmere {
namespace {

const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string goodDigest = "sha256:" + hex64;

// ---- decodeRelease ----

TEST(DecodeRelease, ReadsGitHubRecordAndIgnoresOtherKeys) {
  result<releaseInfo> info = decodeRelease(R"({
    "url": "https://api.example/x", "id": 99, "tag_name": "v1.4.0", "name": "Quillmere 1.4.0",
    "draft": false, "prerelease": false, "author": {"login": "norvak"},
    "assets": [
      {"id": 11, "name": "Quillmere-1.4.0.exe", "size": 2345678, "digest": ")" + goodDigest + R"(",
       "content_type": "application/octet-stream", "uploader": {"id": 1}},
      {"id": 12, "name": "notes.txt", "size": 5, "digest": null}
    ]})");
  ASSERT_TRUE(info.has_value());
  // The top-level id 99 and the uploader's id 1 must not reach the asset's id, which stays 11. The
  // null digest of notes.txt comes out as empty text.
  EXPECT_EQ(*info, (releaseInfo{"v1.4.0", false, false,
                                {{"Quillmere-1.4.0.exe", goodDigest, 2345678, 11}, {"notes.txt", "", 5, 12}}}));
}

// `want` counts only when `ok` is true; rows that must be refused leave it empty, since they share
// one error text.
struct decodeCase {
  const char* name;
  std::string json;
  bool ok;
  releaseInfo want;
};

class DecodeRelease : public testing::TestWithParam<decodeCase> {};

TEST_P(DecodeRelease, Table) {
  const decodeCase& c = GetParam();
  result<releaseInfo> got = decodeRelease(c.json);
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().text, "无法读取 GitHub 发布信息");
  }
}

// Field names match in any case, but tag_name only as written. A missing or null field keeps its
// empty value, a null element still adds an empty asset, and null for the list clears it. Whole
// numbers need plain digits: 1e3 is refused although it equals 1000, and 9223372036854775808, one
// past the largest int64_t, is refused instead of wrapping. Text after the complete value is
// ignored, while a stray comma inside it is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeRelease,
    testing::Values(
        decodeCase{"FieldNamesInAnyCase",
                   R"({"tag_name":"v2.0.0","Draft":true,"PRERELEASE":true,
                       "Assets":[{"NAME":"a","Digest":"d","SIZE":3,"Id":4}]})",
                   true, releaseInfo{"v2.0.0", true, true, {{"a", "d", 3, 4}}}},
        decodeCase{"TagNameOnlyExact", R"({"Tag_Name":"v2.0.0","TAG_NAME":"v3.0.0","tag":"v4.0.0"})", true, {}},
        decodeCase{"MissingKeysLeaveZero", R"({})", true, {}},
        decodeCase{"MissingAssetKeysLeaveZero", R"({"assets":[{}]})", true, releaseInfo{"", false, false, {{}}}},
        decodeCase{"NullValuesLeaveZero",
                   R"({"tag_name":null,"draft":null,"assets":[{"name":null,"size":null,"id":null},null]})", true,
                   releaseInfo{"", false, false, {{}, {}}}},
        decodeCase{"NullAssetsClearEarlierOnes", R"({"assets":[{"name":"a"}],"Assets":null})", true, {}},
        decodeCase{"LaterDuplicateWins", R"({"draft":true,"Draft":false,"tag_name":"v1","tag_name":"v2"})", true,
                   releaseInfo{"v2", false, false, {}}},
        decodeCase{"NegativeAndLargeNumbersKept",
                   R"({"assets":[{"size":-5,"id":9223372036854775807}]})", true,
                   releaseInfo{"", false, false, {{"", "", -5, INT64_MAX}}}},
        decodeCase{"NullRecordIsEmpty", "null", true, {}},
        decodeCase{"TextAfterTheValueIsNotRead", R"({"tag_name":"v1.4.0"} trailing {)", true,
                   releaseInfo{"v1.4.0", false, false, {}}},
        decodeCase{"TagNotText", R"({"tag_name":140})", false, {}},
        decodeCase{"DraftNotBoolean", R"({"draft":"false"})", false, {}},
        decodeCase{"PrereleaseNumber", R"({"prerelease":0})", false, {}},
        decodeCase{"AssetsObject", R"({"assets":{"name":"a"}})", false, {}},
        decodeCase{"AssetNotObject", R"({"assets":["Quillmere-1.4.0.exe"]})", false, {}},
        decodeCase{"NameNotText", R"({"assets":[{"name":["a"]}]})", false, {}},
        decodeCase{"DigestNotText", R"({"assets":[{"digest":true}]})", false, {}},
        decodeCase{"SizeFraction", R"({"assets":[{"size":1.5}]})", false, {}},
        decodeCase{"SizeExponent", R"({"assets":[{"size":1e3}]})", false, {}},
        decodeCase{"SizeText", R"({"assets":[{"size":"12"}]})", false, {}},
        decodeCase{"IdBeyondInt64", R"({"assets":[{"id":9223372036854775808}]})", false, {}},
        decodeCase{"RecordIsArray", R"([{"tag_name":"v1.4.0"}])", false, {}},
        decodeCase{"RecordIsText", R"("v1.4.0")", false, {}},
        decodeCase{"Malformed", R"({"tag_name":"v1.4.0",})", false, {}},
        decodeCase{"CutOff", R"({"tag_name":"v1.4.0","assets":[{"name":"Quill)", false, {}},
        decodeCase{"Empty", "", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Hostile records ----

const char* const unreadable = "无法读取 GitHub 发布信息";
constexpr size_t mib = size_t(1) << 20;

// Reserving the exact final length avoids regrowth for strings of about a mebibyte. A count of 0
// gives empty text.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  while (n-- > 0) out += piece;
  return out;
}

// A complete record whose first member, ignored, holds `value`.
std::string recordAround(const std::string& value) {
  // `value` is pasted in as it stands, so it can also finish its own member and open another, as
  // the heap test does with `0,"assets":[...]`.
  return R"({"x":)" + value + R"(,"tag_name":"v1.4.0","assets":[{"name":"Quillmere-1.4.0.exe","size":1}]})";
}

// nested(3) is "[[[]]]", so a depth of n costs 2n bytes.
std::string nested(size_t depth) { return repeat("[", depth) + repeat("]", depth); }

// Runs `work` on a thread with the Windows program's stack reserve.
void onSmallStack(std::function<void()> work) {
  // The assertions in this helper leave only the helper. The caller goes on, so it has to start
  // from results that fail its checks if `work` never ran.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 2 * mib), 0);
  pthread_t thread;
  // A lambda without captures converts to the function pointer pthread_create wants. `work`
  // travels by address, which holds because the join below keeps this function from returning
  // while the thread runs.
  const int started = pthread_create(
      &thread, &attr,
      [](void* job) -> void* {
        (*static_cast<std::function<void()>*>(job))();
        return nullptr;
      },
      &work);
  // The attributes are no longer needed once the thread has been created; releasing them before
  // the assertion covers a failed start too.
  pthread_attr_destroy(&attr);
  ASSERT_EQ(started, 0);
  pthread_join(thread, nullptr);
}

// A body that hands out `text` in pieces of at most `piece` bytes, then
// either ends or fails; reading past `text` counts as a read too far.
class memoryBody final : public bodyStream {
 public:
  memoryBody(std::string text, size_t piece, bool failAtEnd = false)
      : text_(std::move(text)), piece_(piece), failAtEnd_(failAtEnd) {}
  // With 10 bytes of text and pieces of 7, large requests get 7, then 3, and the next call meets
  // the end. The read that delivers the last byte does not count as past the end; only a further
  // one does.
  result<size_t> read(char* into, size_t n) override {
    if (at_ == text_.size()) {
      ++readsPastEnd;
      if (failAtEnd_) return fail("the transfer broke off");
      return 0;
    }
    // `piece` must be at least 1, since a result of 0 is how this body reports its end.
    const size_t k = std::min({n, piece_, text_.size() - at_});
    std::memcpy(into, text_.data() + at_, k);
    at_ += k;
    return k;
  }
  size_t taken() const { return at_; }
  int readsPastEnd = 0;

 private:
  std::string text_;
  size_t piece_;
  bool failAtEnd_;
  size_t at_ = 0;
};

struct hostileCase {
  const char* name;
  std::string json;
  bool ok;
};

class HostileRecord : public testing::TestWithParam<hostileCase> {};

// Refused with the record's text, never a crash, on a 2 MiB stack; read both
// from text and from a body.
TEST_P(HostileRecord, RefusedOrReadOnASmallStack) {
  const hostileCase& c = GetParam();
  // Both start as failures with empty text, which satisfies neither kind of case, so a thread that
  // did not run cannot pass as a result.
  result<releaseInfo> fromText = fail(""), fromBody = fail("");
  onSmallStack([&] {
    fromText = decodeRelease(c.json);
    // Reads deliver at most 65536 bytes, so the larger records arrive in several pieces.
    memoryBody source(c.json, 64 << 10);
    fromBody = readRelease(source);
  });
  for (const result<releaseInfo>* got : {&fromText, &fromBody}) {
    if (c.ok) {
      ASSERT_TRUE(got->has_value()) << got->error().text;
      EXPECT_EQ((*got)->Tag, "v1.4.0");
      ASSERT_FALSE((*got)->Assets.empty());
      // Looks at the last asset because one case puts 999 empty ones in front of the real one.
      EXPECT_EQ((*got)->Assets.back(), (releaseAsset{"Quillmere-1.4.0.exe", "", 1, 0}));
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().text, unreadable);
    }
  }
}

// Depth 32 is read and 20000 is refused, wherever the nesting sits. For assets the edge is exact:
// 999 empty ones and the real one make 1000 and pass, while 1000 nulls and the real one make 1001
// and fail, so null elements count towards the limit. The rows of bare open brackets never close,
// so they check refusal without a complete value.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileRecord,
    testing::Values(
        hostileCase{"NestingAsDeepAsARealRecordIsRead", recordAround(nested(32)), true},
        hostileCase{"ObjectsNestedUnderAnIgnoredKeyAreRead", recordAround(repeat(R"({"a":)", 32) + "1" + repeat("}", 32)),
                    true},
        hostileCase{"DeepArraysUnderAnIgnoredKey", recordAround(nested(20000)), false},
        hostileCase{"DeeperArraysUnderAnIgnoredKey", recordAround(nested(50000)), false},
        hostileCase{"DeepObjectsUnderAnIgnoredKey", recordAround(repeat(R"({"a":)", 20000) + "1" + repeat("}", 20000)),
                    false},
        hostileCase{"DeepInsideAnAsset",
                    R"({"tag_name":"v1.4.0","assets":[{"name":"Quillmere-1.4.0.exe","size":1,"u":)" + nested(20000) +
                        "}]}",
                    false},
        hostileCase{"AsManyAssetsAsAReleaseHolds",
                    R"({"tag_name":"v1.4.0","assets":[)" + repeat("{},", 999) + R"({"name":"Quillmere-1.4.0.exe","size":1}]})",
                    true},
        hostileCase{"MoreAssetsThanAReleaseHolds",
                    R"({"tag_name":"v1.4.0","assets":[)" + repeat("null,", 1000) + R"({"name":"Quillmere-1.4.0.exe","size":1}]})",
                    false},
        hostileCase{"MebibyteOfOpenBrackets", std::string(mib, '['), false},
        hostileCase{"MebibyteOfOpenBracketsUnderAKey", R"({"x":)" + std::string(mib, '['), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader's heap stays within a few times the record's size whatever
// shape the record has.
TEST(HostileRecord, PeakHeapForAMebibyteRecordIsBounded) {
  // 1048576 - 256 = 1048320 bytes for the value; what recordAround adds fits in the remainder.
  const size_t room = mib - 256;  // leaves space for the record around the value
  struct shape {
    const char* name;
    std::string value;
    bool ok = true;
  };
  // room / 1000 is 1048, and the 12 taken off are the characters around the name, so each asset is
  // 1048 characters long. 999 of them make 1046952, just within the room.
  const std::string longName = R"({"name":")" + std::string(room / 1000 - 12, 'n') + R"("},)";
  // Each divisor is the length of the repeated piece: 2 for `0,`, 8 for the small object, 9 for
  // the null member, 121 for nested(60) and its comma, 13 for the short asset. One repeat fewer
  // leaves space for the closing element. A changed piece needs a changed divisor, or the
  // assertion on the size below fails.
  const shape shapes[] = {
      {"wide array of numbers", "[" + repeat("0,", room / 2 - 1) + "0]"},
      {"array of small objects", "[" + repeat(R"({"a":1},)", room / 8 - 1) + "{}]"},
      {"object of many keys", "{" + repeat(R"("k":null,)", room / 9 - 1) + R"("k":0})"},
      {"nesting to the limit, repeated", "[" + repeat(nested(60) + ",", room / 121 - 1) + "0]"},
      {"white space", std::string(room, ' ') + "0"},
      {"one long text", "\"" + std::string(room, 'a') + "\""},
      {"as many assets as a release holds, long names", "0,\"assets\":[" + repeat(longName, 999) + "{}]"},
      {"more assets than a release holds", "0,\"assets\":[" + repeat(R"({"name":"a"},)", room / 13 - 1) + "{}]",
       false},
  };
  for (const shape& s : shapes) {
    const std::string json = recordAround(s.value);
    // A record over 1 MiB would be cut off by the reader, and the row would then measure something
    // other than its shape.
    ASSERT_LE(json.size(), mib) << s.name;
    memoryBody source(json, 64 << 10);
    // Taken after the record and the body's copy of it exist, so neither counts. Setting the peak
    // to the current level makes the difference start at zero.
    const int64_t before = heapLive;
    heapPeak = before;
    result<releaseInfo> got = readRelease(source);
    // Read before printing or any further check can allocate and raise the peak.
    const int64_t peak = heapPeak - before;
    std::printf("release record of %zu bytes, %s: peak heap %lld bytes (%.2f times its size; bound 4)\n", json.size(),
                s.name, static_cast<long long>(peak), double(peak) / double(json.size()));
    EXPECT_EQ(got.has_value(), s.ok) << s.name;
    // A record of 1048576 bytes may thus use at most 4194304 bytes at its peak, and the refused
    // shape is held to the same bound.
    EXPECT_LE(peak, int64_t(4 * json.size())) << s.name;
  }
}

// The value's end ends the reading: what follows it in the body, a stall or a
// broken transfer, is never asked for.
TEST(ReadRelease, StopsAtTheEndOfTheValue) {
  const std::string json = recordAround("0");
  for (const bool failAtEnd : {false, true}) {
    // Pieces of 1 and 7 bytes split tokens across reads; the last size delivers the record whole.
    // In each case the body ends with the closing brace, so a reader that first filled a larger
    // buffer would ask once more and be counted.
    for (const size_t piece : {size_t(1), size_t(7), json.size()}) {
      memoryBody source(json, piece, failAtEnd);
      result<releaseInfo> got = readRelease(source);
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(got->Tag, "v1.4.0");
      EXPECT_EQ(source.readsPastEnd, 0) << "piece " << piece;
    }
  }
}

// At most 1 MiB is read: a value that is not complete by then is cut off,
// and a failed read is a record cut off too.
TEST(ReadRelease, ReadsAtMostOneMebibyte) {
  const std::string record = recordAround("0");
  struct row {
    const char* name;
    std::string body;
    bool failAtEnd;
    bool ok;
  };
  // The leading spaces place the closing brace: mib - record.size() of them make it the last byte
  // within the cap, and one more pushes it outside, which leaves the value incomplete. The other
  // two rows lack only that brace, and an orderly end and a broken transfer must give the same
  // text.
  const row rows[] = {
      {"ends exactly at the cap", std::string(mib - record.size(), ' ') + record, false, true},
      {"ends one byte past the cap", std::string(mib - record.size() + 1, ' ') + record, false, false},
      {"cut off, then the body ends", record.substr(0, record.size() - 1), false, false},
      {"cut off, then the transfer breaks", record.substr(0, record.size() - 1), true, false},
  };
  for (const row& r : rows) {
    memoryBody source(r.body, 64 << 10, r.failAtEnd);
    result<releaseInfo> got = readRelease(source);
    EXPECT_EQ(got.has_value(), r.ok) << r.name;
    // error() may be called only on a failure, so a row that wrongly succeeded is reported above
    // and skipped here.
    if (!r.ok && !got) {
      EXPECT_EQ(got.error().text, unreadable) << r.name;
    }
    // The reader has to limit what it requests, not merely discard the surplus: 16 reads of 65536
    // bytes reach the cap, and a 17th that took anything would exceed it.
    EXPECT_LE(source.taken(), mib) << r.name;
  }
}

}  // namespace
}  // namespace quillmere
