// The pairing against a responder written apart from the program
// (independent_peer.py, Python with pyOpenSSL and libsodium): the values both
// sides must share are spelled out there, so a changed label, protocol name
// or layout on this side fails here even though the test peer, which shares
// the program's code, would still pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/event.h"
#include "core/connection_manager.h"
#include "pairing/exchange.h"
#include "support/child_process.h"
#include "support/loopback_listener.h"
#include "support/tcp_conn_checks.h"

namespace quillmere::test_support {
namespace {

// The whole pairing is given the link's shipped limit, as the program does.
const std::chrono::milliseconds shippedPairingLimit = linkTiming{}.pairingLimit;

namespace fs = std::filesystem;

// The independent responder as a child process; it serves one connection
// after another and ends with its standard input.
class independentPeer {
 public:
  explicit independentPeer(std::vector<std::string> options) : child_(arguments(options), childInput::piped) {
    const auto first = child_.waitFor("listening ");
    if (!first) {
      ADD_FAILURE() << "the independent peer did not start listening";
      return;
    }
    port_ = uint16_t(std::stoi(first->substr(10)));
  }
  uint16_t port() const { return port_; }
  std::optional<std::string> waitFor(std::string_view prefix) { return child_.waitFor(prefix); }

 private:
  static std::vector<std::string> arguments(const std::vector<std::string>& options) {
    std::vector<std::string> args = {QUILLMERE_PYTHON,
                                     QUILLMERE_SOURCE_DIR "/tests/pairing/independent_peer.py"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  childProcess child_;
  uint16_t port_ = 0;
};

std::string frameLine(const Event& ev) {
  return "frame " + std::to_string(int(ev.Kind)) + " " + std::to_string(ev.A) + " " +
         std::to_string(ev.B);
}

TEST(IndependentPeer, PairsWithTheInitiatorAndCarriesFramesBothWays) {
  independentPeer peer({"--port", "0", "--side", "-2", "--screen", "2560x1600"});
  auto c = dialLoopback(peer.port());
  ASSERT_TRUE(c);
  const auto r = authenticate(*c, "123456", shippedPairingLimit);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(peer.waitFor("paired"));

  frame f;
  ASSERT_TRUE(c->readFull(f.data(), f.size()));
  EXPECT_EQ(decode(f.data()), (Event{kindHeartbeat, 0x514D0001 - 2, (2560 << 16) | 1600}));
  for (const Event& ev : {Event{kindKey, 65, 1}, Event{kindMove, -3, 5}}) {
    encode(ev, f.data());
    ASSERT_TRUE(c->write(f.data(), f.size()));
    EXPECT_EQ(peer.waitFor("frame "), frameLine(ev));
  }
  c->close();
  EXPECT_TRUE(peer.waitFor("closed"));
}

TEST(IndependentPeer, AnotherCodeFailsThePairingOnBothSides) {
  independentPeer peer({"--port", "0", "--code", "654321"});
  auto c = dialLoopback(peer.port());
  ASSERT_TRUE(c);
  const auto r = authenticate(*c, "123456", shippedPairingLimit);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isPairingFailed(r.error())) << r.error().text;
  EXPECT_TRUE(peer.waitFor("rejected tag"));
}

TEST(IndependentPeer, TheHeadlessProgramPairsWithItOnTheRealPort) {
  const std::string address = ownLoopbackAddress();
  independentPeer peer({"--listen", address, "--port", std::to_string(peerPort)});
  ASSERT_EQ(peer.port(), peerPort);
  const fs::path dir = fs::temp_directory_path() / ("quillmere-independent-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "settings.json";
  std::ofstream(file) << R"({"Host":")" << address << R"(","Secret":"123456","Swap":false})";

  childProcess program({QUILLMERE_NATIVE, "--config", file.string(), "--screen", "1280x720",
                        "--seconds", "60"});
  EXPECT_TRUE(program.waitFor("status 1 已连接"));
  ASSERT_TRUE(peer.waitFor("paired"));
  EXPECT_EQ(peer.waitFor("frame "), frameLine({kindHeartbeat, 0x514D0001, (1280 << 16) | 720}));
  program.signal(SIGTERM);
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_TRUE(peer.waitFor("closed"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::test_support
