// The one shared state record with its lock: status text, settings changes,
// control switching and input routing. The edge crossing lives in
// edge/edge.cpp and the pointer pipeline in pointer/pointer.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/event.h"
#include "core/link.h"
#include "core/settings.h"
#include "edge/edge.h"
#include "pointer/pointer.h"

namespace quillmere {

// Pairing failures since the last reset and the time before which no attempt
// starts (a zero `until` is never in the future).
struct retryLimit {
  int failures = 0;
  timePoint until{};
  void failed(timePoint now, std::chrono::milliseconds lockout);  // linkTiming::lockout
  bool blocked(timePoint now) const { return now < until; }
};

// What the shown status offers: nothing to switch (not ready or no peer),
// connected with control here, sending, receiving.
enum class controlMode : int { modeIdle = 0, modeLocal = 1, modeSending = 2, modeReceiving = 3 };
using enum controlMode;

struct snapshotResult {
  Config cfg;
  std::string status;
  controlMode mode = modeIdle;
};

// Key and button codes: keys 0..255, buttons 512..516.
class codeSet {
 public:
  static bool inRange(int32_t code) { return (code >= 0 && code < 256) || (code >= 512 && code < 517); }
  bool has(int32_t code) const { return inRange(code) && bits_[slot(code)]; }
  void add(int32_t code) { if (inRange(code)) { count_ += !bits_[slot(code)]; bits_[slot(code)] = true; } }
  void remove(int32_t code) { if (inRange(code)) { count_ -= bits_[slot(code)]; bits_[slot(code)] = false; } }
  bool empty() const { return count_ == 0; }
  void clear() { bits_ = {}; count_ = 0; }

 private:
  static size_t slot(int32_t code) { return code < 256 ? size_t(code) : size_t(code - 512 + 256); }
  std::array<bool, 261> bits_{};
  int count_ = 0;
};

// Keys whose press was withheld; `forwarded` says whether their further
// events still go to the peer.
class swallowedSet {
 public:
  bool has(int32_t code) const { return present_.has(code); }
  bool forwarded(int32_t code) const { return forwarded_.has(code); }
  void enter(int32_t code, bool forward) {
    present_.add(code);
    if (forward) forwarded_.add(code); else forwarded_.remove(code);
  }
  void erase(int32_t code) { present_.remove(code); forwarded_.remove(code); }
  void stopForwarding() { forwarded_.clear(); }
  bool empty() const { return present_.empty(); }
  void clear() { present_.clear(); forwarded_.clear(); }

 private:
  codeSet present_;
  codeSet forwarded_;
};

extern const char* const statusWaiting;      // "等待另一台电脑连接"
extern const char* const statusConnecting;   // "正在等待连接…"
extern const char* const statusDropped;      // "连接已断开 · 本机可用"
extern const char* const statusPairFailed;   // "配对失败 · 请核对配对码"
extern const char* const statusLockedOut;    // "配对连续失败 5 次 · 请稍后重试"
extern const char* const statusCheckMac;     // "请检查 Mac 权限和连接状态"
extern const char* const statusUnreachable;  // "无法连接 %s · 正在重试"
extern const char* const errBadSettings;     // "请填写 Mac 的局域网 IPv4 地址和 6 位数字配对码"

// What the engine needs from outside, handed in at construction.
struct engineDeps {
  std::function<void(const Event&)> emit;              // to the injection queue; called under the lock
  std::function<result<>(const Config&)> save;         // settings writer; called outside the lock
  clockFn now = [] { return std::chrono::steady_clock::now(); };
  timers* timer = nullptr;                             // pointer pipeline's one-shot timers
  // Closes a dropped link's connection away from the lock holder.
  std::function<void(std::shared_ptr<link>)> closeLater = {};  // default: a short detached thread
};

class engine {
 public:
  explicit engine(engineDeps deps);
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Fields in record order; all but the lock are guarded by `mu`.
  crossing edge;
  retryLimit limit;
  pointerState pointer;
  std::mutex mu;
  Config cfg;
  std::shared_ptr<link> peer;
  std::string status = statusWaiting;
  bool ready = false;
  bool sending = false;
  bool receiving = false;
  codeSet held;
  codeSet remoteHeld;
  swallowedSet swallowed;
  engineDeps deps;

  // Take the lock themselves.
  snapshotResult snapshot();
  result<> configure(const Config& next);
  void enable(bool on);
  void message(const Config& settings, std::string_view text);
  bool capture(const Event& ev);
  void action(bool restoreControl);
  bool receive(const link* from, const Event& ev);
  void resize(int32_t w, int32_t h);
  Event heartbeat();

  // Caller holds the lock.
  void drop();
  void toggle();
  void restore();
  void stopSending();
  void resetRemote();
  void trackRemote(const Event& ev);
  bool queue(const Event& ev);
  bool enqueue(const Event& ev);
  void advertise(const Event& ev);
  bool cross(int32_t x, int32_t y, int32_t dx, int32_t dy);
  bool sendMove(int32_t dx, int32_t dy);

  // Pointer pipeline (pointer.cpp). rawMove, changeSpeed and route take the lock
  // (changeSpeed twice, never across the save); the rest expect it held.
  void rawMove(int32_t dx, int32_t dy, bool absolute);
  void hookMove(int32_t dx, int32_t dy, bool rawAvailable);
  void addDelta(int32_t dx, int32_t dy);
  bool flushPointer();
  void useCompatibility();
  void resetPointer();
  // The settings side of a speed step: saves outside the lock and applies it
  // on success. Returns the new speed, or the save error (nothing changed).
  result<int64_t> changeSpeed(int step);
  sourceMode route();  // the current source, under the lock
};

}  // namespace quillmere
