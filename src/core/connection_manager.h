// The connection manager's state between passes of the connection loop,
// with its decisions: the pairing failures and the lock-out they bring, and
// the count of changes (readiness coming, settings saved, the machine woken)
// that ends the pause between passes. The engine keeps it under its lock;
// the passes themselves run on the network task (network.h) and reach it
// only through the engine's operations between network steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "core/settings.h"

namespace quillmere {

extern const char* const statusWaiting;      // "等待另一台电脑连接"
extern const char* const statusConnecting;   // "正在等待连接…"
extern const char* const statusDropped;      // "连接已断开 · 本机可用"
extern const char* const statusPairFailed;   // "配对失败 · 请核对配对码"
extern const char* const statusLockedOut;    // "配对连续失败 5 次 · 请稍后重试"
extern const char* const statusCheckMac;     // "请检查 Mac 权限和连接状态"
extern const char* const statusUnreachable;  // "无法连接 %s · 正在重试"

// Pairing failures since the last reset and the time before which no attempt
// starts (a zero `until` is never in the future).
struct retryLimit {
  int failures = 0;
  timePoint until{};
  void failed(timePoint now, std::chrono::milliseconds lockout);  // linkTiming::lockout
  bool blocked(timePoint now) const { return now < until; }
};

// Where a pass of the connection loop starts from: the settings copy when an
// attempt may start, and the count of changes it has seen.
struct attemptStart {
  std::optional<Config> settings;
  uint64_t changes = 0;
};

struct connectionManager {
  retryLimit limit;
  uint64_t changes = 0;

  // A counted pairing failure at `now`: every one holds the next attempt
  // back by `lockout`, and every fifth in a row shows the lock-out text.
  // Returns the status to show.
  const char* failed(timePoint now, std::chrono::milliseconds lockout);
  // Whether `status` is the lock-out text of a lock-out that has run out, so
  // that the waiting text takes its place.
  bool lockoutOver(std::string_view status, timePoint now) const {
    return status == statusLockedOut && !limit.blocked(now);
  }
};

}  // namespace quillmere
