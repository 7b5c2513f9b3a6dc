#include "core/connection_manager.h"

namespace quillmere {

const char* const statusWaiting = "等待另一台电脑连接";
const char* const statusConnecting = "正在等待连接…";
const char* const statusDropped = "连接已断开 · 本机可用";
const char* const statusPairFailed = "配对失败 · 请核对配对码";
const char* const statusLockedOut = "配对连续失败 5 次 · 请稍后重试";
const char* const statusCheckMac = "请检查 Mac 权限和连接状态";
const char* const statusUnreachable = "无法连接 %s · 正在重试";

namespace {
constexpr int retryFailures = 5;
}  // namespace

void retryLimit::failed(timePoint now, std::chrono::milliseconds lockout) {
  if (++failures >= retryFailures) {
    until = now + lockout;
    failures = 0;
  }
}

const char* connectionManager::failed(timePoint now, std::chrono::milliseconds lockout) {
  limit.failed(now, lockout);
  if (limit.blocked(now)) return statusLockedOut;
  limit.until = now + lockout;
  return statusPairFailed;
}

}  // namespace quillmere
