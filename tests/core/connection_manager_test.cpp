#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/connection_manager.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

TEST(RetryLimit, EveryFifthFailureLocksOutAndRestartsTheCount) {
  retryLimit r;
  const timePoint t0 = timePoint{} + std::chrono::hours(1);
  const auto lockout = linkTiming{}.lockout;
  EXPECT_FALSE(r.blocked(t0));
  for (int i = 1; i <= 4; ++i) {
    r.failed(t0, lockout);
    EXPECT_EQ(r.failures, i);
    EXPECT_FALSE(r.blocked(t0));
  }
  r.failed(t0, lockout);
  EXPECT_EQ(r.failures, 0);
  EXPECT_TRUE(r.blocked(t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(r.blocked(t0 + std::chrono::seconds(60)));
  r.failed(t0, std::chrono::milliseconds(5));
  EXPECT_EQ(r.failures, 1);
}

// Six failures, each once the one before has stopped holding attempts back
// (a minute and a second apart): each holds the next attempt back for a
// minute, the fifth shows the lock-out text and starts the count again, and
// the text gives way once its minute is over.
TEST(ConnectionRecord, EveryFifthFailureInARowLocksOut) {
  const timePoint start = timePoint{} + 1h;
  connectionManager::record m;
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
