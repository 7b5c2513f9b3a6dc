#include "core/status.h"

#include <utility>

#include "edge/edge.h"

namespace quillmere {
namespace {

// The peer's display name and the pieces of the shown status around it.
constexpr std::string_view peerName = "Mac";
constexpr std::string_view textNotReady = "请先启用键鼠权限";
constexpr std::string_view textControlling = "正在控制 ";
constexpr std::string_view textReceiving = "正在接收 ";
constexpr std::string_view textReceivingEnd = " 的输入";
constexpr std::string_view textSlideDown = "已连接 · 向下滑到 ";
constexpr std::string_view textSlideUp = "已连接 · 向上滑到 ";
constexpr std::string_view textSlideRight = "已连接 · 向右滑到 ";
constexpr std::string_view textSlideLeft = "已连接 · 向左滑到 ";
constexpr std::string_view textF8Only = "已连接 · 仅 F8 切换";
constexpr std::string_view textUpdatePeer = "已连接 · 仅 F8，请更新";
constexpr std::string_view textUpdatePeerEnd = "端";

shownStatus withPeer(controlMode mode, std::string_view head, std::string_view tail = "") {
  std::string text(head);
  text += peerName;
  text += tail;
  return {std::move(text), mode};
}

}  // namespace

std::string unreachableStatus(std::string_view host) {
  const std::string_view text = statusUnreachable;
  const size_t at = text.find("%s");
  std::string out(text.substr(0, at));
  out += host;
  out += text.substr(at + 2);
  return out;
}

shownStatus composeStatus(const statusFacts& f) {
  if (!f.ready) return {std::string(textNotReady), modeIdle};
  if (f.linked && f.sending) return withPeer(modeSending, textControlling);
  if (f.linked && f.receiving) return withPeer(modeReceiving, textReceiving, textReceivingEnd);
  if (f.linked && f.screensKnown) {
    if (f.side == sideBelow) return withPeer(modeLocal, textSlideDown);
    if (f.side == sideAbove) return withPeer(modeLocal, textSlideUp);
    if (f.side > 0) return withPeer(modeLocal, textSlideRight);
    if (f.side < 0) return withPeer(modeLocal, textSlideLeft);
    return {std::string(textF8Only), modeLocal};
  }
  if (f.linked) return withPeer(modeLocal, textUpdatePeer, textUpdatePeerEnd);
  return {std::string(f.kept), modeIdle};
}

}  // namespace quillmere
