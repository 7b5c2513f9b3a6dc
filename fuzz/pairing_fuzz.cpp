// The pairing as the initiator sees the peer's bytes, over an in-memory
// connection: message B and the tag in any form, cut short or followed by
// more. The first input byte picks how the peer plays:
//   0: every byte the peer sends comes from the input;
//   1: message B is honest (answered to the initiator's message A), the tag
//      and what follows from the input;
//   2: message B and the tag are honest, then the input.
// The pairing succeeds exactly when both message B and the tag are honest,
// it reads no byte past the tag, and a failure is the pairing failure or the
// connection's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/network.h"
#include "pairing/exchange.h"
#include "pairing/responder.h"

namespace {

using namespace quillmere;

constexpr std::string_view code = "482916";
const char* const endText = "connection closed by the peer";

class memoryConn final : public tcpConn {
 public:
  memoryConn(int mode, std::vector<uint8_t> peer) : mode_(mode), peer_(std::move(peer)) {}

  void setReadDeadline(timePoint t) override { readDeadline = t; }
  void setWriteDeadline(timePoint t) override { writeDeadline = t; }

  result<> readFull(uint8_t* p, size_t n) override {
    if (!tlsUp_) std::abort();  // nothing travels in the clear
    if (peer_.size() - taken < n) {
      taken = peer_.size();
      return fail(endText);
    }
    std::memcpy(p, peer_.data() + taken, n);
    taken += n;
    return {};
  }

  result<> write(const uint8_t* p, size_t n) override {
    if (!tlsUp_) std::abort();
    ++writes;
    if (writes == 1) {
      // Message A, whole, in one write.
      if (n != messageASize) std::abort();
      std::copy(p, p + n, a_.begin());
      if (mode_ >= 1) answer();
    } else if (writes == 2) {
      if (n != 32) std::abort();
      sentTag.assign(p, p + n);
    } else {
      std::abort();  // the initiator sends message A and its tag, nothing else
    }
    return {};
  }

  void close() override {}
  result<> startTls(std::string_view alpn) override {
    if (alpn != pairingAlpn) std::abort();
    tlsUp_ = true;
    return {};
  }
  std::string_view alpnSelected() const override { return pairingAlpn; }
  result<std::array<uint8_t, 32>> exporter(std::string_view label) override {
    if (label != pairingExporter) std::abort();
    return exporterValue;
  }

  static constexpr key32 exporterValue = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2,
                                          3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6};
  size_t taken = 0;
  int writes = 0;
  std::vector<uint8_t> sentTag;
  size_t honestBytes = 0;  // how many of the first peer bytes are honest
  timePoint readDeadline{}, writeDeadline{};

 private:
  // Puts the honest message B (and for mode 2 the honest tag) in front of
  // the input's bytes.
  void answer() {
    const result<pairingAnswer> honest = answerPairing(code, exporterValue, a_);
    if (!honest) std::abort();  // the initiator's own message A always decodes
    std::vector<uint8_t> front(honest->messageB.begin(), honest->messageB.end());
    if (mode_ == 2) {
      const result<key32> tag = confirmationTag(honest->key, exporterValue, responderLabel);
      if (!tag) std::abort();
      front.insert(front.end(), tag->begin(), tag->end());
    }
    honestBytes = front.size();
    peer_.insert(peer_.begin(), front.begin(), front.end());
  }

  int mode_;
  std::vector<uint8_t> peer_;
  messageA a_{};
  bool tlsUp_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  memoryConn conn(mode, std::vector<uint8_t>(data + 1, data + size));
  const result<> got = authenticate(conn, code, linkTiming{}.pairingLimit);
  // Both honest parts of the peer's 64 bytes are needed; a random tag or
  // message B passing would be a forgery.
  if (got.has_value() != (mode == 2)) std::abort();
  if (got) {
    if (conn.taken != 64 || conn.writes != 2) std::abort();
    if (conn.readDeadline != timePoint{} || conn.writeDeadline != timePoint{}) std::abort();
    return 0;
  }
  if (!isPairingFailed(got.error()) && got.error().text != endText) std::abort();
  // Never more than message B and the tag.
  if (conn.taken > 64) std::abort();
  return 0;
}
