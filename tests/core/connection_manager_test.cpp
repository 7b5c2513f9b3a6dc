#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/connection_manager.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Six failures, each once the one before has stopped holding attempts back
// (a minute and a second apart): each holds the next attempt back for a
// minute, the fifth shows the lock-out text and starts the count again, and
// the text gives way once its minute is over.
TEST(ConnectionManager, EveryFifthFailureInARowLocksOut) {
  const timePoint start = timePoint{} + 1h;
  connectionManager m;
  const struct {
    const char* status;
    int failures;
  } rows[] = {
      {statusPairFailed, 1}, {statusPairFailed, 2}, {statusPairFailed, 3},
      {statusPairFailed, 4}, {statusLockedOut, 0},  {statusPairFailed, 1},
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i + 1);
    const timePoint now = start + i * 61s;
    EXPECT_EQ(std::string(m.failed(now, 60s)), rows[i].status);
    EXPECT_EQ(m.limit.failures, rows[i].failures);
    EXPECT_EQ(m.limit.until, now + 60s);
    EXPECT_TRUE(m.limit.blocked(now + 60s - 1ms));
    EXPECT_FALSE(m.limit.blocked(now + 60s));
    EXPECT_FALSE(m.lockoutOver(statusLockedOut, now + 60s - 1ms));
    EXPECT_TRUE(m.lockoutOver(statusLockedOut, now + 60s));
    EXPECT_FALSE(m.lockoutOver(statusPairFailed, now + 60s));
  }
}

}  // namespace
}  // namespace quillmere
