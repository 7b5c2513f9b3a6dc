// Checks on a tcpConn that hold on every platform, shared by the native and
// the Windows test suites: dialling loopback, deadlines on a silent
// connection, and close() from another thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "pairing/connection.h"

namespace quillmere::test_support {

// Generous bound for "returns at once": only a hang exceeds it.
inline constexpr std::chrono::seconds promptly{10};

inline std::shared_ptr<tcpConn> dialLoopback(uint16_t port) {
  auto c = tcpConn::dial("127.0.0.1", port, std::chrono::seconds(2));
  EXPECT_TRUE(c) << c.error().text;
  return c ? *c : nullptr;
}

// Read and write deadlines on a connection whose other side neither sends
// nor reads; a write past the deadline needs the socket buffers full.
inline void expectDeadlinesEndReadAndWrite(tcpConn& c) {
  using namespace std::chrono_literals;
  using std::chrono::steady_clock;
  uint8_t buf[9];
  auto start = steady_clock::now();
  c.setReadDeadline(start + 200ms);
  EXPECT_FALSE(c.readFull(buf, sizeof buf));
  EXPECT_GE(steady_clock::now() - start, 190ms);

  const std::vector<uint8_t> chunk(64 * 1024, 0x5A);
  start = steady_clock::now();
  c.setWriteDeadline(start + 500ms);
  result<> w;
  for (int i = 0; i < 100000 && (w = c.write(chunk.data(), chunk.size())); ++i) {
  }
  EXPECT_FALSE(w) << "the socket buffers never filled";
  EXPECT_GE(steady_clock::now() - start, 490ms);
}

// Starts a reader blocked on a silent stream and a writer blocked on a full
// one, then closes once: both come back with an error straight away, and so
// does every later call.
inline void expectCloseWakesBoth(tcpConn& c) {
  using namespace std::chrono_literals;
  std::atomic<size_t> written{0};
  frame rx;
  auto reader = std::async(std::launch::async, [&] { return c.readFull(rx.data(), rx.size()); });
  auto writer = std::async(std::launch::async, [&] {
    const std::vector<uint8_t> chunk(16 * 1024, 0xA5);
    for (;;) {
      if (auto w = c.write(chunk.data(), chunk.size()); !w) return w;
      written += chunk.size();
    }
  });
  // Wait until the writer is stuck: no progress for a while.
  size_t seen = ~size_t(0);
  int quiet = 0;
  for (int round = 0; quiet < 3 && round < 300; ++round) {
    std::this_thread::sleep_for(100ms);
    const size_t now = written.load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  ASSERT_EQ(quiet, 3) << "the writer never got stuck";
  ASSERT_EQ(reader.wait_for(0ms), std::future_status::timeout);
  ASSERT_EQ(writer.wait_for(0ms), std::future_status::timeout);
  c.close();
  ASSERT_EQ(reader.wait_for(promptly), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(promptly), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(writer.get());
  c.close();  // again: harmless
  EXPECT_FALSE(c.readFull(rx.data(), rx.size()));
  EXPECT_FALSE(c.write(rx.data(), rx.size()));
}

}  // namespace quillmere::test_support
