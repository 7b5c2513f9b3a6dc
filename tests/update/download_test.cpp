// The package download: the one-pass copy with its size and digest check,
// the exclusive package file, the order of the download candidates, and the
// whole path over a local HTTPS server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <variant>

#include "support/https_server.h"
#include "support/update_fixture.h"
#include "update/package.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::offerFor;
using test_support::readFile;
using test_support::scratchDir;

const char* const errMismatch = "下载不完整或 SHA-256 不匹配，已取消更新";
const std::string assetsPath = "/repos/norvak/Quillmere/releases/assets/";
const std::string directPath = "/norvak/Quillmere/releases/download/v1.4.0/Quillmere-1.4.0.exe";

// A body from memory, handed out in small pieces; it can fail after a number
// of bytes, and counts what it gave.
class memoryBody final : public bodyStream {
 public:
  explicit memoryBody(std::string bytes, bool endless = false, size_t failAfter = SIZE_MAX)
      : bytes_(std::move(bytes)), endless_(endless), failAfter_(failAfter) {}

  result<size_t> read(char* into, size_t n) override {
    if (given_ >= failAfter_) return fail("broken");
    n = std::min({n, size_t(1000), failAfter_ - given_});
    if (!endless_) n = std::min(n, bytes_.size() - given_);
    for (size_t i = 0; i < n; ++i) into[i] = bytes_[(given_ + i) % bytes_.size()];
    given_ += n;
    return n;
  }
  size_t given() const { return given_; }

 private:
  std::string bytes_;
  bool endless_;
  size_t failAfter_;
  size_t given_ = 0;
};

std::string package(size_t size = 5000) {
  std::string p(size, '\0');
  for (size_t i = 0; i < size; ++i) p[i] = char(i * 31 + 3);
  return p;
}

// ---- verifyPackage ----

TEST(VerifyPackage, CopiesAnExactBody) {
  scratchDir dir;
  const std::string bytes = package();
  auto out = openFile::createNew(dir / "out");
  ASSERT_TRUE(out.has_value());
  memoryBody source(bytes);
  EXPECT_TRUE(verifyPackage(offerFor(bytes, 1).file, source, *out).has_value());
  EXPECT_FALSE(out->close());
  EXPECT_TRUE(readFile(dir / "out") == bytes);
}

TEST(VerifyPackage, RefusesEveryWrongBody) {
  const std::string bytes = package();
  const releaseAsset asset = offerFor(bytes, 1).file;
  releaseAsset upperHex = asset;
  std::transform(upperHex.Digest.begin() + 7, upperHex.Digest.end(), upperHex.Digest.begin() + 7, ::toupper);
  releaseAsset otherDigest = asset;
  otherDigest.Digest = test_support::digestOf("something else");
  std::string flipped = bytes;
  flipped[2500] ^= 1;
  // The published digest is the body's own, but the size is not.
  releaseAsset sizeAbove = asset;
  sizeAbove.Size += 1;
  releaseAsset sizeBelow = asset;
  sizeBelow.Size -= 1;
  struct row {
    const char* name;
    releaseAsset asset;
    memoryBody source;
  };
  row rows[] = {
      {"one byte short", asset, memoryBody(bytes.substr(0, bytes.size() - 1))},
      {"one byte long", asset, memoryBody(bytes + "x")},
      {"one bit different", asset, memoryBody(flipped)},
      {"empty", asset, memoryBody("")},
      {"broken off", asset, memoryBody(bytes, false, 4000)},
      {"broken after the last byte", asset, memoryBody(bytes, false, bytes.size())},
      {"digest in upper-case hex", upperHex, memoryBody(bytes)},
      {"other digest", otherDigest, memoryBody(bytes)},
      {"matching digest, published size one above", sizeAbove, memoryBody(bytes)},
      {"matching digest, published size one below", sizeBelow, memoryBody(bytes)},
  };
  scratchDir dir;
  for (row& r : rows) {
    auto out = openFile::createNew(dir / r.name);
    ASSERT_TRUE(out.has_value()) << r.name;
    result<> got = verifyPackage(r.asset, r.source, *out);
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().text, errMismatch) << r.name;
  }
}

TEST(VerifyPackage, ReadsAtMostOneBytePastTheSize) {
  scratchDir dir;
  const std::string bytes = package();
  memoryBody source(bytes, true);
  auto out = openFile::createNew(dir / "out");
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(verifyPackage(offerFor(bytes, 1).file, source, *out).has_value());
  EXPECT_EQ(source.given(), bytes.size() + 1);
}

TEST(VerifyPackage, WriteFailureFails) {
  scratchDir dir;
  test_support::writeFile(dir / "ro", "");
  const std::string bytes = package();
  auto readOnly = openFile::openExisting(dir / "ro");
  ASSERT_TRUE(readOnly.has_value());
  memoryBody source(bytes);
  result<> got = verifyPackage(offerFor(bytes, 1).file, source, *readOnly);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, errMismatch);
}

// ---- savePackage ----

TEST(SavePackage, WritesANewOwnerOnlyFile) {
  scratchDir dir;
  const std::string bytes = package();
  auto saved = savePackage(offerFor(bytes, 1), dir.path(), std::make_unique<memoryBody>(bytes));
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(*saved, dir / "Quillmere-1.4.0.exe");
  EXPECT_TRUE(readFile(*saved) == bytes);
  struct stat st{};
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SavePackage, FailedCheckLeavesNoFile) {
  scratchDir dir;
  const std::string bytes = package();
  auto saved = savePackage(offerFor(bytes, 1), dir.path(), std::make_unique<memoryBody>(bytes + "x"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text, errMismatch);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SavePackage, FileAlreadyPresentIsTheSystemsError) {
  scratchDir dir;
  test_support::writeFile(dir / "Quillmere-1.4.0.exe", "older");
  const std::string bytes = package();
  auto saved = savePackage(offerFor(bytes, 1), dir.path(), std::make_unique<memoryBody>(bytes));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text, "open " + (dir / "Quillmere-1.4.0.exe").string() + ": File exists");
  EXPECT_EQ(readFile(dir / "Quillmere-1.4.0.exe"), "older");
}

// ---- downloadWith ----

struct fetchCall {
  std::string url;
  std::chrono::milliseconds limit;
};

// Answers each address in turn from `answers` (a body, or an error text).
struct scriptedFetch {
  std::vector<std::variant<std::string, error>> answers;
  std::vector<fetchCall> calls;

  fetchFn fn() {
    return [this](const std::string& url, std::chrono::milliseconds limit) -> result<body> {
      calls.push_back({url, limit});
      auto& a = answers.at(calls.size() - 1);
      if (auto* e = std::get_if<error>(&a)) return std::unexpected(*e);
      return std::make_unique<memoryBody>(std::get<std::string>(a));
    };
  }
};

TEST(DownloadWith, TriesTheAssetNumberThenTheDirectAddress) {
  const releaseHosts hosts{"https://api.example", "https://dl.example", {}, {}, {}};
  const std::string bytes = package();
  const error notFound{"GitHub 返回 404，请稍后再试"};
  const error unreachable{"无法连接 GitHub，请检查网络后重试"};
  struct row {
    const char* name;
    int64_t id;
    std::vector<std::variant<std::string, error>> answers;
    std::vector<std::string> urls;
    const char* err;  // empty: saved
  };
  const std::string byNumber = "https://api.example/repos/norvak/Quillmere/releases/assets/77";
  const std::string direct = "https://dl.example/norvak/Quillmere/releases/download/v1.4.0/Quillmere-1.4.0.exe";
  const row rows[] = {
      {"number first", 77, {bytes}, {byNumber}, ""},
      {"404 then direct", 77, {notFound, bytes}, {byNumber, direct}, ""},
      {"bad body then direct", 77, {bytes + "x", bytes}, {byNumber, direct}, ""},
      {"no number: direct only", 0, {bytes}, {direct}, ""},
      {"negative number: direct only", -3, {notFound}, {direct}, "GitHub 返回 404，请稍后再试"},
      {"last error wins", 77, {bytes.substr(1), unreachable}, {byNumber, direct}, "无法连接 GitHub，请检查网络后重试"},
      {"last error wins, mismatch", 77, {notFound, bytes.substr(1)}, {byNumber, direct}, errMismatch},
  };
  for (const row& r : rows) {
    scratchDir dir;
    upgrade offer = offerFor(bytes, r.id);
    scriptedFetch fetch{r.answers, {}};
    auto saved = downloadWith(offer, dir.path(), fetch.fn(), hosts);
    std::vector<std::string> urls;
    for (const fetchCall& c : fetch.calls) {
      urls.push_back(c.url);
      EXPECT_EQ(c.limit, 900s) << r.name;
    }
    EXPECT_EQ(urls, r.urls) << r.name;
    if (*r.err) {
      ASSERT_FALSE(saved.has_value()) << r.name;
      EXPECT_EQ(saved.error().text, r.err) << r.name;
      EXPECT_TRUE(fs::is_empty(dir.path())) << r.name;
    } else {
      ASSERT_TRUE(saved.has_value()) << r.name << ": " << saved.error().text;
      EXPECT_TRUE(readFile(*saved) == bytes) << r.name;
    }
  }
}

// ---- download over HTTPS ----

class Download : public testing::Test {
 protected:
  test_support::httpsServer server;
  scratchDir dir;
  const std::string bytes = package(300000);
};

TEST_F(Download, AssetNumberRedirectsToTheStorageHost) {
  server.on(assetsPath + "5", test_support::redirectTo(server.url(test_support::objectsHost, "/blob/5?sig=abc")));
  server.on("/blob/5", test_support::reply(200, bytes));
  auto saved = download(offerFor(bytes, 5), dir.path(), server.hosts());
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_TRUE(readFile(*saved) == bytes);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].accept, "application/octet-stream");
  EXPECT_EQ(seen[1].target, "/blob/5?sig=abc");
}

TEST_F(Download, AssetNumber404ThenDirectSucceeds) {
  server.on(assetsPath + "5", test_support::reply(404, "{}"));
  server.on(directPath, test_support::reply(200, bytes));
  auto saved = download(offerFor(bytes, 5), dir.path(), server.hosts());
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_TRUE(readFile(*saved) == bytes);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].host, std::string(test_support::downloadHost) + ":" + std::to_string(server.port()));
}

TEST_F(Download, WrongBodiesLeaveNothingBehind) {
  const std::string length = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
  struct row {
    const char* name;
    test_support::route answer;
  };
  const row rows[] = {
      {"one byte short, honest length", test_support::reply(200, bytes.substr(1))},
      {"one byte long, honest length", test_support::reply(200, bytes + "x")},
      {"ends before its length", test_support::rawReply(length + std::to_string(bytes.size()), bytes.substr(1))},
      {"length one short of what is sent", test_support::rawReply(length + std::to_string(bytes.size() - 1), bytes)},
      {"no length, one byte short", test_support::rawReply("HTTP/1.1 200 OK\r\nConnection: close", bytes.substr(1))},
      {"no length, one byte long", test_support::rawReply("HTTP/1.1 200 OK\r\nConnection: close", bytes + "x")},
      {"endless", test_support::endless()},
  };
  for (const row& r : rows) {
    server.on(directPath, r.answer);
    auto saved = download(offerFor(bytes, 0), dir.path(), server.hosts());
    ASSERT_FALSE(saved.has_value()) << r.name;
    EXPECT_EQ(saved.error().text, errMismatch) << r.name;
    EXPECT_TRUE(fs::is_empty(dir.path())) << r.name;
  }
}

TEST_F(Download, BothCandidatesFailOnAPresentFile) {
  test_support::writeFile(dir / "Quillmere-1.4.0.exe", "in the way");
  server.on(assetsPath + "5", test_support::reply(200, bytes));
  server.on(directPath, test_support::reply(200, bytes));
  auto saved = download(offerFor(bytes, 5), dir.path(), server.hosts());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text, "open " + (dir / "Quillmere-1.4.0.exe").string() + ": File exists");
  EXPECT_EQ(readFile(dir / "Quillmere-1.4.0.exe"), "in the way");
}

}  // namespace
}  // namespace quillmere
