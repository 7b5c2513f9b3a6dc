#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/injection.h"

namespace quillmere {
namespace {

struct InjectFixture : testing::Test {
  timePoint now = timePoint{} + std::chrono::hours(1);
  injectionQueue q{[this] { return now; }};
  int wakes = 0;
  std::function<void()> wake = [this] { ++wakes; };

  std::vector<Event> drain() {
    std::vector<Event> out;
    for (Event ev; q.take(ev);) out.push_back(ev);
    return out;
  }
};

TEST_F(InjectFixture, TakesInOrderAndWakesOncePerEvent) {
  const std::vector<Event> sent = {
      {kindKey, 0x41, 1}, {kindMove, -3, 7}, {kindKey, 0x41, 0}, {kindPosition, 960, 540}};
  for (const auto& ev : sent) q.inject(ev, wake);
  EXPECT_EQ(wakes, 4);
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(drain(), sent);
  Event ev;
  EXPECT_FALSE(q.take(ev));
  EXPECT_EQ(q.size(), 0u);
}

TEST_F(InjectFixture, TakingMakesRoomAgainWithoutLoss) {
  // Consumer keeping pace at one behind: the ring wraps many times over.
  for (int i = 0; i < 3 * int(injectionRoom); ++i) {
    q.inject({kindMove, i, -i}, wake);
    if (i > 0) {
      Event ev;
      ASSERT_TRUE(q.take(ev));
      ASSERT_EQ(ev, (Event{kindMove, i - 1, -(i - 1)}));
    }
  }
  EXPECT_EQ(q.size(), 1u);
}

TEST_F(InjectFixture, FullQueueHoldsAllItsRoom) {
  for (int i = 0; i < int(injectionRoom); ++i) q.inject({kindKey, i % 256, 1}, wake);
  EXPECT_EQ(q.size(), injectionRoom);
  auto all = drain();
  ASSERT_EQ(all.size(), injectionRoom);
  EXPECT_EQ(all.front(), (Event{kindKey, 0, 1}));
  EXPECT_EQ(all.back(), (Event{kindKey, int32_t((injectionRoom - 1) % 256), 1}));
}

TEST_F(InjectFixture, OverflowLeavesOnlyOneReleaseAll) {
  for (int i = 0; i < int(injectionRoom); ++i) q.inject({kindKey, 0x41, 1}, wake);
  q.inject({kindKey, 0x42, 1}, wake);  // the 4097th: lost with everything waiting
  EXPECT_EQ(wakes, int(injectionRoom) + 1);
  EXPECT_EQ(drain(), (std::vector<Event>{{kindRelease, 0, 0}}));

  // Normal service resumes after the overflow.
  q.inject({kindKey, 0x43, 1}, wake);
  EXPECT_EQ(drain(), (std::vector<Event>{{kindKey, 0x43, 1}}));
}

TEST_F(InjectFixture, OverflowAfterPartialDrainStillReleases) {
  for (int i = 0; i < int(injectionRoom); ++i) q.inject({kindButton, 0, 1}, wake);
  Event ev;
  ASSERT_TRUE(q.take(ev));
  q.inject({kindButton, 1, 1}, wake);  // fits: the room just taken
  EXPECT_EQ(q.size(), injectionRoom);
  q.inject({kindButton, 2, 1}, wake);  // does not
  EXPECT_EQ(drain(), (std::vector<Event>{{kindRelease, 0, 0}}));
}

// An event taken more than the read limit after it was put waited out a
// frozen program: a press, a move, a position or a wheel is dropped, an up
// or a release-all is still replayed, so nothing stays held. The limit
// itself still counts as in time, and so does the exit's drain, which takes
// the same way.
TEST_F(InjectFixture, WhatWaitedPastTheReadLimitIsReplayedOnlyIfItLetsGo) {
  const std::vector<Event> all = {
      {kindKey, 0x41, 1},    {kindKey, 0x41, 0},   {kindButton, 2, 1}, {kindButton, 2, 0},
      {kindMove, -3, 7},     {kindPosition, 9, 9}, {kindWheel, 0, 120}, {kindRelease, 0, 0},
  };
  const std::vector<Event> lettingGo = {{kindKey, 0x41, 0}, {kindButton, 2, 0}, {kindRelease, 0, 0}};
  for (const auto& ev : all) q.inject(ev, wake);
  now += injectionStale;
  EXPECT_EQ(drain(), all);

  for (const auto& ev : all) q.inject(ev, wake);
  now += injectionStale + std::chrono::milliseconds(1);
  EXPECT_EQ(drain(), lettingGo);

  // Only the time each one waited counts: the fresh ones put behind the
  // stale ones are replayed whole.
  for (const auto& ev : all) q.inject(ev, wake);
  now += std::chrono::seconds(4);
  for (const auto& ev : all) q.inject(ev, wake);
  std::vector<Event> want = lettingGo;
  want.insert(want.end(), all.begin(), all.end());
  EXPECT_EQ(drain(), want);
  EXPECT_EQ(wakes, int(4 * all.size()));
}

TEST_F(InjectFixture, ProducerAndConsumerOnTwoThreadsKeepOrder) {
  // One queue's worth can never overflow, however the two threads interleave.
  constexpr int count = int(injectionRoom);
  std::atomic<int> woken{0};
  const std::function<void()> countWake = [&] { woken.fetch_add(1, std::memory_order_relaxed); };
  std::thread producer([&] {
    for (int i = 0; i < count; ++i) q.inject({kindMove, i, 0}, countWake);
  });
  std::vector<Event> got;
  while (got.size() < size_t(count)) {
    Event ev;
    if (q.take(ev)) got.push_back(ev); else std::this_thread::yield();
  }
  producer.join();
  for (int i = 0; i < count; ++i) ASSERT_EQ(got[size_t(i)], (Event{kindMove, i, 0})) << i;
  EXPECT_EQ(woken.load(), count);
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace quillmere
