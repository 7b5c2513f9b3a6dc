// Every text the program shows about its link and settings, and how the
// shown status is made from the engine's state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

// The status kept while no link is current: what the connection loop last
// reported.
inline constexpr char statusWaiting[] = "等待另一台电脑连接";
inline constexpr char statusConnecting[] = "正在等待连接…";
inline constexpr char statusDropped[] = "连接已断开 · 本机可用";
inline constexpr char statusPairFailed[] = "配对失败 · 请核对配对码";
inline constexpr char statusLockedOut[] = "配对连续失败 5 次 · 请稍后重试";
inline constexpr char statusCheckMac[] = "请检查 Mac 权限和连接状态";
// %s stands for the dialled address.
inline constexpr char statusUnreachable[] = "无法连接 %s · 正在重试";

// Settings that cannot be used: refused before they are saved.
inline constexpr char errBadSettings[] = "请填写 Mac 的局域网 IPv4 地址和 6 位数字配对码";

// The unreachable status for `host`.
std::string unreachableStatus(std::string_view host);

// What the shown status offers: nothing to switch (not ready or no peer),
// connected with control here, sending, receiving.
enum class controlMode : int { modeIdle = 0, modeLocal = 1, modeSending = 2, modeReceiving = 3 };
using enum controlMode;

// What the shown status is made from.
struct statusFacts {
  bool ready = false;
  bool linked = false;  // a link is current
  bool sending = false;
  bool receiving = false;
  bool screensKnown = false;  // both screens' sizes, from this machine and the peer's heartbeat
  int32_t side = 0;           // where the peer's screen lies (edge/edge.h)
  std::string_view kept;      // the status kept while no link is current
};

struct shownStatus {
  std::string text;
  controlMode mode = modeIdle;
};

shownStatus composeStatus(const statusFacts& facts);

}  // namespace quillmere
