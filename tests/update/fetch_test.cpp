// The HTTPS fetch and the release check against a local HTTPS server: status
// handling, the redirect policy on every hop, the time limit, TLS checks and
// the capped release record.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "support/https_server.h"
#include "support/loopback_listener.h"
#include "update/check.h"
#include "update/fetch.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using test_support::httpsServer;

const char* const errConnect = "无法连接 GitHub，请检查网络后重试";
const std::string latestPath = "/repos/norvak/Quillmere/releases/latest";
const std::string assetsPath = "/repos/norvak/Quillmere/releases/assets/";
const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The whole body, read `step` bytes at a time.
result<std::string> readAll(bodyStream& b, size_t step = 64 << 10) {
  std::string out, chunk(step, '\0');
  for (;;) {
    result<size_t> n = b.read(chunk.data(), chunk.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(chunk.data(), *n);
  }
}

std::string releaseRecord(const std::string& tag, int64_t size = 2345678) {
  const std::string version = tag.substr(1);
  return R"({"tag_name":")" + tag + R"(","draft":false,"prerelease":false,"assets":[)" +
         R"({"name":"Quillmere-)" + version + R"(.zip","size":1,"digest":"sha256:)" + hex64 + R"(","id":1},)" +
         R"({"name":"Quillmere-)" + version + R"(.exe","size":)" + std::to_string(size) + R"(,"digest":"sha256:)" +
         hex64 + R"(","id":2}]})";
}

class Fetch : public testing::Test {
 protected:
  std::string url(std::string_view host, std::string_view path) const { return server.url(host, path); }
  result<body> get(const std::string& address, std::chrono::milliseconds limit = 20s) {
    return getRelease(address, limit, server.hosts());
  }

  httpsServer server;
};

// ---- Status and body ----

TEST_F(Fetch, Status200GivesTheBodyInAnyReadSize) {
  std::string payload(3 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 + i / 4099);
  server.on("/big", test_support::reply(200, payload));
  for (size_t step : {size_t(1) << 20, size_t(4096), size_t(7)}) {
    result<body> b = get(url(test_support::downloadHost, "/big"));
    ASSERT_TRUE(b.has_value()) << b.error().text;
    result<std::string> got = readAll(**b, step);
    ASSERT_TRUE(got.has_value()) << "step " << step;
    EXPECT_TRUE(*got == payload) << "step " << step;
  }
}

TEST_F(Fetch, OtherStatusesGiveTheirNumber) {
  struct row {
    int status;
    const char* text;
  };
  for (const row& r : {row{404, "GitHub 返回 404，请稍后再试"}, row{500, "GitHub 返回 500，请稍后再试"},
                       row{403, "GitHub 返回 403，请稍后再试"}, row{204, "GitHub 返回 204，请稍后再试"}}) {
    server.on("/status", test_support::reply(r.status, "nope"));
    result<body> b = get(url(test_support::apiHost, "/status"));
    ASSERT_FALSE(b.has_value()) << r.status;
    EXPECT_EQ(b.error().text, r.text);
  }
}

TEST_F(Fetch, RedirectStatusWithoutUsableLocationIsAStatus) {
  struct row {
    const char* path;
    test_support::route answer;
    const char* text;
  };
  const row rows[] = {
      {"/bare302", test_support::reply(302), "GitHub 返回 302，请稍后再试"},
      {"/empty", test_support::rawReply("HTTP/1.1 302 Found\r\nLocation:\r\nContent-Length: 0", ""),
       "GitHub 返回 302，请稍后再试"},
      {"/choices", test_support::redirectTo(url(test_support::downloadHost, "/x"), 300), "GitHub 返回 300，请稍后再试"},
      {"/notmodified", test_support::redirectTo(url(test_support::downloadHost, "/x"), 304), "GitHub 返回 304，请稍后再试"},
  };
  server.on("/x", test_support::reply(200, "x"));
  for (const row& r : rows) {
    server.on(r.path, r.answer);
    result<body> b = get(url(test_support::downloadHost, r.path));
    ASSERT_FALSE(b.has_value()) << r.path;
    EXPECT_EQ(b.error().text, r.text) << r.path;
  }
  for (const auto& seen : server.requests()) EXPECT_NE(seen.target, "/x");
}

TEST_F(Fetch, BodyCutShortOfItsLengthFailsTheRead) {
  server.on("/short", test_support::rawReply("HTTP/1.1 200 OK\r\nContent-Length: 100", std::string(60, 'a')));
  result<body> b = get(url(test_support::downloadHost, "/short"));
  ASSERT_TRUE(b.has_value());
  result<std::string> got = readAll(**b);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, errConnect);
}

TEST_F(Fetch, EndlessBodyCanBeClosedEarly) {
  server.on("/endless", test_support::endless());
  result<body> b = get(url(test_support::downloadHost, "/endless"));
  ASSERT_TRUE(b.has_value());
  std::string chunk(1 << 20, '\0');
  for (int i = 0; i < 8; ++i) {
    result<size_t> n = (*b)->read(chunk.data(), chunk.size());
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
  }
  b->reset();  // must not wait for the end of the body
}

// ---- Headers sent ----

TEST_F(Fetch, OctetStreamOnlyForTheAssetByNumberAddress) {
  server.on(assetsPath + "7", test_support::redirectTo(url(test_support::objectsHost, "/blob")));
  server.on("/blob", test_support::reply(200, "blob"));
  server.on("/plain", test_support::reply(200, "plain"));
  const std::string assetList = assetsPath.substr(0, assetsPath.size() - 1);
  server.on(assetList, test_support::reply(200, "list"));
  ASSERT_TRUE(get(url(test_support::apiHost, assetsPath + "7")).has_value());
  ASSERT_TRUE(get(url(test_support::apiHost, "/plain")).has_value());
  ASSERT_TRUE(get(url(test_support::apiHost, assetList)).has_value());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].accept, "application/octet-stream");
  EXPECT_EQ(seen[1].target, "/blob");
  // The header stays with the request on its redirect hops.
  EXPECT_EQ(seen[1].accept, "application/octet-stream");
  EXPECT_NE(seen[2].accept, "application/octet-stream");
  EXPECT_NE(seen[3].accept, "application/octet-stream");
  for (const auto& s : seen) EXPECT_TRUE(s.agent.starts_with("Quillmere/")) << s.agent;
}

// ---- Redirect policy ----

struct hop {
  std::string from;
  std::string location;  // "{port}" stands for the server's port
  int status = 302;
};

struct redirectCase {
  const char* name;
  std::string start;
  std::vector<hop> hops;  // "/final" answers 200
  bool ok;
  size_t requests;  // requests the server sees
};

class RedirectPolicy : public Fetch, public testing::WithParamInterface<redirectCase> {
 protected:
  std::string expand(std::string s) const {
    for (size_t at; (at = s.find("{port}")) != std::string::npos;) s.replace(at, 6, std::to_string(server.port()));
    return s;
  }
};

TEST_P(RedirectPolicy, Table) {
  const redirectCase& c = GetParam();
  for (const hop& h : c.hops) server.on(h.from, test_support::redirectTo(expand(h.location), h.status));
  server.on("/final", test_support::reply(200, "final"));
  result<body> b = get(expand(c.start));
  if (c.ok) {
    ASSERT_TRUE(b.has_value()) << b.error().text;
    EXPECT_EQ(readAll(**b).value_or("?"), "final");
  } else {
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text, errConnect);
  }
  EXPECT_EQ(server.requests().size(), c.requests);
}

const std::string api = "https://api.test:{port}";

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectPolicy,
    testing::Values(
        redirectCase{"ToObjectsHost", api + "/a", {{"/a", "https://objects.test:{port}/final"}}, true, 2},
        redirectCase{"ToAssetsHost", api + "/a", {{"/a", "https://assets.test:{port}/final"}}, true, 2},
        redirectCase{"ToDownloadHost", api + "/a", {{"/a", "https://dl.test:{port}/final"}}, true, 2},
        redirectCase{"RelativeOnAllowedHost", "https://dl.test:{port}/a", {{"/a", "/final"}}, true, 2},
        redirectCase{"RelativeOnApiHost", api + "/a", {{"/a", "/final"}}, false, 1},
        redirectCase{"Moved301", api + "/a", {{"/a", "https://objects.test:{port}/final", 301}}, true, 2},
        redirectCase{"SeeOther303", api + "/a", {{"/a", "https://objects.test:{port}/final", 303}}, true, 2},
        redirectCase{"Temporary307", api + "/a", {{"/a", "https://objects.test:{port}/final", 307}}, true, 2},
        redirectCase{"Permanent308", api + "/a", {{"/a", "https://objects.test:{port}/final", 308}}, true, 2},
        redirectCase{"ToStranger", api + "/a", {{"/a", "https://elsewhere.test:{port}/final"}}, false, 1},
        redirectCase{"ToAddress", api + "/a", {{"/a", "https://127.0.0.1:{port}/final"}}, false, 1},
        redirectCase{"ToPlainHttp", api + "/a", {{"/a", "http://dl.test:{port}/final"}}, false, 1},
        redirectCase{"ToOtherScheme", api + "/a", {{"/a", "ftp://dl.test:{port}/final"}}, false, 1},
        redirectCase{"ToDefaultPort", api + "/a", {{"/a", "https://dl.test/final"}}, false, 1},
        redirectCase{"ToUserinfoTrick", api + "/a", {{"/a", "https://dl.test:{port}@elsewhere.test:{port}/final"}},
                     false, 1},
        redirectCase{"StrangerLaterInChain", api + "/a",
                     {{"/a", "https://dl.test:{port}/b"}, {"/b", "https://elsewhere.test:{port}/final"}}, false, 2},
        redirectCase{"FourRedirects", api + "/a",
                     {{"/a", "https://dl.test:{port}/b"},
                      {"/b", "https://objects.test:{port}/c"},
                      {"/c", "https://assets.test:{port}/d"},
                      {"/d", "https://dl.test:{port}/final"}},
                     true, 5},
        redirectCase{"FiveRedirects", api + "/a",
                     {{"/a", "https://dl.test:{port}/b"},
                      {"/b", "https://objects.test:{port}/c"},
                      {"/c", "https://assets.test:{port}/d"},
                      {"/d", "https://dl.test:{port}/e"},
                      {"/e", "https://dl.test:{port}/final"}},
                     false, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Https only ----
//
// Two guards keep the transfer on https, and each holds on its own: the
// redirect check, and the transfer's own list of protocols.

TEST(RedirectTarget, LeadsOnlyToHttpsOnAnAllowedHost) {
  releaseHosts hosts;
  hosts.redirectHosts = {"dl.test", "objects.test:8443"};
  const struct {
    const char* from;
    const char* location;
    std::optional<std::string> target;
  } rows[] = {
      {"https://api.test/a", "https://dl.test/b", "https://dl.test/b"},
      {"https://api.test/a", "https://objects.test:8443/b", "https://objects.test:8443/b"},
      {"https://dl.test/a", "/b?c=1", "https://dl.test/b?c=1"},
      {"https://api.test/a", "http://dl.test/b", std::nullopt},
      {"https://api.test/a", "http://objects.test:8443/b", std::nullopt},
      {"http://dl.test/a", "/b", std::nullopt},
  };
  for (const auto& r : rows)
    EXPECT_EQ(redirectTarget(r.from, r.location, hosts), r.target) << r.from << " to " << r.location;
}

// A plain HTTP server on loopback that answers 200 to whatever reaches it.
class plainHttp {
 public:
  plainHttp()
      : thread_([this] {
          while (!stop_) {
            const int fd = listener_.accept(std::chrono::milliseconds(50));
            if (fd < 0) continue;
            std::string request;
            char buf[1024];
            ssize_t n = 0;
            while (request.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
              request.append(buf, size_t(n));
            ++requests_;
            const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain";
            (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
          }
        }) {}
  ~plainHttp() {
    stop_ = true;
    thread_.join();
  }
  std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  int requests() const { return requests_; }

 private:
  test_support::loopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Even where the redirect check would let it through (its host allowed), a
// plain HTTP address is refused by the transfer, directly and by redirect.
TEST_F(Fetch, PlainHttpIsRefusedByTheTransferItself) {
  plainHttp plain;
  releaseHosts hosts = server.hosts();
  hosts.redirectHosts.push_back(plain.hostAndPort());
  const std::string plainAddress = "http://" + plain.hostAndPort() + "/final";
  server.on("/a", test_support::redirectTo(plainAddress));
  for (const std::string& address : {plainAddress, url(test_support::apiHost, "/a")}) {
    result<body> b = getRelease(address, 10s, hosts);
    ASSERT_FALSE(b.has_value()) << address;
    EXPECT_EQ(b.error().text, errConnect) << address;
  }
  EXPECT_EQ(plain.requests(), 0);
}

// ---- Time limit ----

TEST_F(Fetch, NoHeadersWithinTheLimit) {
  server.on("/silent", test_support::silence());
  result<body> b = get(url(test_support::apiHost, "/silent"), 300ms);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text, errConnect);
}

TEST_F(Fetch, BodySlowerThanTheLimitFailsTheRead) {
  server.on("/slow", test_support::trickle(std::string(200, 's'), 20ms));
  result<body> b = get(url(test_support::downloadHost, "/slow"), 1500ms);
  ASSERT_TRUE(b.has_value()) << b.error().text;
  result<std::string> got = readAll(**b);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, errConnect);
}

TEST_F(Fetch, LimitCoversEveryHopTogether) {
  // Each hop alone is well inside the limit; both together are not.
  server.on("/a", test_support::delayed(1500ms, test_support::redirectTo(url(test_support::objectsHost, "/b"))));
  server.on("/b", test_support::delayed(1500ms, test_support::reply(200, "b")));
  result<body> b = get(url(test_support::apiHost, "/a"), 2500ms);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text, errConnect);
}

// ---- Transport failures ----

TEST_F(Fetch, TransportFailuresGiveTheConnectionText) {
  server.on("/x", test_support::reply(200, "x"));
  releaseHosts closed;
  {
    httpsServer gone;
    closed = gone.hosts();
  }
  httpsServer other;
  releaseHosts strangerCa = server.hosts();
  strangerCa.caFile = other.caFile();
  struct row {
    const char* name;
    std::string address;
    releaseHosts hosts;
  };
  const row rows[] = {
      {"nobody listening", closed.apiBase + "/x", closed},
      {"certificate from an untrusted CA", url(test_support::apiHost, "/x"), strangerCa},
      {"name not in the certificate", url(test_support::uncertifiedHost, "/x"), server.hosts()},
      {"plain http first", "http://" + std::string(test_support::apiHost) + ":" + std::to_string(server.port()) + "/x",
       server.hosts()},
  };
  for (const row& r : rows) {
    result<body> b = getRelease(r.address, 10s, r.hosts);
    ASSERT_FALSE(b.has_value()) << r.name;
    EXPECT_EQ(b.error().text, errConnect) << r.name;
  }
}

TEST(StandardHosts, GitHubOverHttpsWithTheSystemStore) {
  const releaseHosts& h = standardHosts();
  EXPECT_TRUE(h.apiBase.starts_with("https://"));
  EXPECT_TRUE(h.downloadBase.starts_with("https://"));
  ASSERT_EQ(h.redirectHosts.size(), 3u);
  // The download site is one of the redirect hosts.
  EXPECT_NE(std::ranges::find(h.redirectHosts, h.downloadBase.substr(8)), h.redirectHosts.end());
  EXPECT_TRUE(h.resolve.empty());
}

// ---- Release check ----

class ReleaseCheck : public Fetch {};

TEST_F(ReleaseCheck, OffersTheNewerExe) {
  server.on(latestPath, test_support::reply(200, releaseRecord("v1.4.0")));
  auto got = checkRelease("1.3.2", ".exe", server.hosts());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (upgrade{"v1.4.0", {"Quillmere-1.4.0.exe", "sha256:" + hex64, 2345678, 2}}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, latestPath);
  EXPECT_EQ(seen[0].host, std::string(test_support::apiHost) + ":" + std::to_string(server.port()));
  EXPECT_NE(seen[0].accept, "application/octet-stream");
}

TEST_F(ReleaseCheck, SameVersionIsNoOfferAndNoError) {
  server.on(latestPath, test_support::reply(200, releaseRecord("v1.3.2")));
  auto got = checkRelease("1.3.2", ".exe", server.hosts());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_FALSE(got->has_value());
}

TEST_F(ReleaseCheck, FailuresCarryTheirTexts) {
  const std::string record = releaseRecord("v1.4.0");
  // A complete record followed by padding past 1 MiB: only the value is read.
  const std::string padded = record + std::string((1 << 20) + 10, ' ');
  // The same record starting after 1 MiB of white space: cut off by the cap.
  const std::string late = std::string(1 << 20, ' ') + record;
  struct row {
    const char* name;
    test_support::route answer;
    const char* err;  // empty: an offer
  };
  const row rows[] = {
      {"status 404", test_support::reply(404, R"({"message":"Not Found"})"), "GitHub 返回 404，请稍后再试"},
      {"malformed", test_support::reply(200, "{\"tag_name\":"), "无法读取 GitHub 发布信息"},
      {"wrong type", test_support::reply(200, R"({"tag_name":"v1.4.0","assets":"none"})"), "无法读取 GitHub 发布信息"},
      {"cut off by the 1 MiB cap", test_support::reply(200, late), "无法读取 GitHub 发布信息"},
      {"body ends early", test_support::rawReply("HTTP/1.1 200 OK\r\nContent-Length: 4000", record.substr(0, 100)),
       "无法读取 GitHub 发布信息"},
      {"prerelease", test_support::reply(200, R"({"tag_name":"v1.4.0","prerelease":true})"), "没有正式版信息"},
      {"complete within the cap", test_support::reply(200, padded), ""},
      // The value's end is the record's end, whatever the transfer does next.
      {"complete, then the transfer stalls",
       [&record](test_support::answerStream& out) {
         if (out.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(record.size() + 100) + "\r\n\r\n" + record))
           out.pause(1h);
       },
       ""},
      {"complete, then the transfer breaks",
       test_support::rawReply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(record.size() + 100), record), ""},
      {"redirect refused", test_support::redirectTo(url(test_support::strangerHost, "/x")), errConnect},
  };
  for (const row& r : rows) {
    server.on(latestPath, r.answer);
    auto got = checkRelease("1.3.2", ".exe", server.hosts());
    if (*r.err) {
      ASSERT_FALSE(got.has_value()) << r.name;
      EXPECT_EQ(got.error().text, r.err) << r.name;
    } else {
      ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().text;
      EXPECT_TRUE(got->has_value()) << r.name;
    }
  }
}

}  // namespace
}  // namespace quillmere
