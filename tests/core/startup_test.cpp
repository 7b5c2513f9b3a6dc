// The start-up sequence end to end, through the headless program: the
// settings read (and written at a first start), the engine enabled by the
// shell, the network task pairing with the test peer on the real port, and
// the exit releasing what was injected.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/connection_manager.h"
#include "core/startup.h"
#include "edge/edge.h"
#include "support/child_process.h"
#include "support/loopback_listener.h"
#include "support/peer_process.h"

namespace quillmere::test_support {
namespace {

namespace fs = std::filesystem;

// A directory of its own for each test, removed afterwards.
struct scratch {
  fs::path dir = fs::temp_directory_path() /
                 ("quillmere-startup-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
  scratch() { fs::remove_all(dir); }
  ~scratch() { fs::remove_all(dir); }
};

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StartUp, AFirstStartWritesTheEmptySettingsAndWaits) {
  scratch s;
  const fs::path file = s.dir / "Quillmere" / "settings.json";
  childProcess program({QUILLMERE_NATIVE, "--config", file.string(), "--seconds", "1"});
  EXPECT_EQ(program.line(), "status 0 等待另一台电脑连接");
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_EQ(contents(file), R"({"Host":"","Secret":"","Swap":false})");
}

TEST(StartUp, PairsWithThePeerReplaysItsInputAndReleasesItAtExit) {
  scratch s;
  const std::string address = ownLoopbackAddress();
  peerProcess peer({"--listen", address, "--port", std::to_string(peerPort)});
  ASSERT_EQ(peer.port(), peerPort);
  fs::create_directories(s.dir);
  const fs::path file = s.dir / "settings.json";
  std::ofstream(file) << R"({"Host":")" << address << R"(","Secret":"123456","Swap":false})";

  childProcess program({QUILLMERE_NATIVE, "--config", file.string(), "--screen", "1280x720",
                        "--seconds", "120"});
  // Connected first shows the peer's screen as unknown, until its heartbeat.
  EXPECT_TRUE(program.waitFor("status 1 已连接 · 向左滑到 Mac"));
  ASSERT_TRUE(peer.waitFor("paired"));
  const auto first = peer.line();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("kindHeartbeat " + std::to_string(heartbeatMagic) + " " +
                                 std::to_string(1280 << 16 | 720) + " "))
      << *first;

  peer.send("kindTakeControl 0 0");
  peer.send("kindKey 65 1");
  EXPECT_EQ(program.waitFor("inject "), "inject kindKey 65 1");

  program.signal(SIGTERM);
  EXPECT_EQ(program.waitFor("inject "), "inject kindRelease 0 0");
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_TRUE(peer.waitFor("closed"));
}

TEST(StartUp, RefusesArgumentsItDoesNotKnow) {
  const std::vector<std::vector<std::string>> rows = {
      {"--bogus", "1"},
      {"--seconds"},
      {"--seconds", "-1"},
      {"--screen", "1280"},
      {"--screen", "1280x0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0] + (row.size() > 1 ? " " + row[1] : ""));
    std::vector<std::string> args = {QUILLMERE_NATIVE};
    args.insert(args.end(), row.begin(), row.end());
    childProcess program(args);
    EXPECT_EQ(program.exitCode(), 2);
  }
}

}  // namespace
}  // namespace quillmere::test_support
