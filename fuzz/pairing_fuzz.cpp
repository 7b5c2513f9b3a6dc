// The pairing as the initiator sees the peer's bytes, over an in-memory
// connection that can also fail at any of its steps. The first input byte
// picks how the peer plays (its value modulo 3):
//   0: every byte the peer sends comes from the input;
//   1: message B is honest (answered to the initiator's message A), the tag
//      and what follows from the input;
//   2: message B and the tag are honest, then the input; when the first
//      byte divided by 24 is odd, the tag is wrong in one byte (its place
//      and the change in the next two input bytes);
// and (its value divided by 3, modulo 8) where the connection breaks: nowhere,
// the TLS start, no protocol negotiated, another protocol, the exporter, the
// write of message A, the write of the tag; or the code typed is one the
// next input bytes make, near the six-digit rule, and the connection breaks
// nowhere. Reads fail where the input runs out.
//
// A code that is not six ASCII digits is refused before anything. The
// pairing succeeds exactly when nothing broke, the code is the peer's and
// both message B and the tag are honest, and reads no byte past the tag.
// The tag sent is the one an honest peer computes, exactly when the codes
// match. A failure is the broken step's own error, unchanged, but for the
// peer's tag and the protocol check, which are the pairing failure, as are
// a message B or tag that is not honest. One deadline, set before the first
// step, bounds every step and is left in place on failure; success leaves
// none.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/connection_manager.h"
#include "pairing/exchange.h"
#include "pairing/responder.h"
#include "script.h"

namespace {

using namespace quillmere;

constexpr std::string_view goodCode = "482916";
const char* const endText = "connection closed by the peer";
const char* const brokeText = "the connection broke";

enum breakAt { nowhere, atTls, noProtocol, otherProtocol, atExporter, atMessageA, atTag, typedCode, breakCount };

// The code rule, written out again: exactly six ASCII digits.
bool sixDigits(std::string_view code) {
  return code.size() == 6 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

// A typed code of up to eight characters: mostly digits, else the
// characters on either side of them, white space, a letter, a zero byte or
// a byte of a non-ASCII digit.
std::string typed(script& in) {
  static constexpr char characters[] = {'4', '8', '2', '9', '1', '6', '0', '3',
                                        '/', ':', ' ', 'a', '\0', '\xD9', '\xA0', '\xEF'};
  std::string code(in.byte() % 9, ' ');
  for (char& c : code) c = characters[in.byte() % std::size(characters)];
  return code;
}

class memoryConn final : public tcpConn {
 public:
  // `wrongAt` and `wrongBy`: where the honest tag is changed, and how (no
  // change for a zero).
  memoryConn(int mode, breakAt at, std::vector<uint8_t> peer, size_t wrongAt, uint8_t wrongBy)
      : mode_(mode), at_(at), peer_(std::move(peer)), wrongAt_(wrongAt), wrongBy_(wrongBy) {}

  void setReadDeadline(timePoint t) override { deadline(readDeadline, t); }
  void setWriteDeadline(timePoint t) override { deadline(writeDeadline, t); }

  result<> readFull(uint8_t* p, size_t n) override {
    step();
    if (!tlsUp_) std::abort();  // nothing travels in the clear
    // The peer's tag is read only once this side's own has gone.
    if (++reads == 2 && writes != 2) std::abort();
    if (peer_.size() - taken < n) {
      taken = peer_.size();
      return fail(endText);
    }
    std::memcpy(p, peer_.data() + taken, n);
    taken += n;
    return {};
  }

  result<> write(const uint8_t* p, size_t n) override {
    step();
    if (!tlsUp_) std::abort();
    ++writes;
    if (writes == 1) {
      // Message A, whole, in one write.
      if (n != messageASize) std::abort();
      if (at_ == atMessageA) return broke();
      std::copy(p, p + n, a_.begin());
      if (mode_ >= 1) answer();
    } else if (writes == 2) {
      if (n != 32) std::abort();
      if (at_ == atTag) return broke();
      sentTag.assign(p, p + n);
    } else {
      std::abort();  // the initiator sends message A and its tag, nothing else
    }
    return {};
  }

  void close() override { std::abort(); }  // the caller's to do
  result<> startTls(std::string_view alpn) override {
    step();
    if (alpn != pairingAlpn) std::abort();
    if (at_ == atTls) return broke();
    tlsUp_ = true;
    return {};
  }
  std::string_view alpnSelected() const override {
    return at_ == noProtocol ? "" : at_ == otherProtocol ? "quillmere/1" : pairingAlpn;
  }
  result<std::array<uint8_t, 32>> exporter(std::string_view label) override {
    step();
    if (label != pairingExporter) std::abort();
    if (at_ == atExporter) return broke();
    return exporterValue;
  }

  static constexpr key32 exporterValue = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2,
                                          3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6};
  size_t taken = 0;
  int reads = 0, writes = 0, steps = 0;
  bool broken = false;  // the planned break was reached
  std::vector<uint8_t> sentTag;
  std::optional<key32> honestTag;  // what an honest peer expects of this side, once message B is honest
  timePoint readDeadline{}, writeDeadline{};
  timePoint firstDeadline{};  // the one set before the first step
  int deadlinesSet = 0;

 private:
  // A deadline given before the first step, for both ways, never renewed;
  // afterwards only taken away (on success).
  void deadline(timePoint& way, timePoint t) {
    if (t != timePoint{}) {
      if (steps != 0 || ++deadlinesSet > 2 || (firstDeadline != timePoint{} && t != firstDeadline)) std::abort();
      firstDeadline = t;
    }
    way = t;
  }
  // Every step runs under the one deadline.
  void step() {
    ++steps;
    if (readDeadline == timePoint{} || readDeadline != firstDeadline || writeDeadline != firstDeadline) std::abort();
  }
  std::unexpected<error> broke() {
    broken = true;
    return fail(brokeText);
  }

  // Puts the honest message B (and for mode 2 the honest tag) in front of
  // the input's bytes.
  void answer() {
    const result<pairingAnswer> honest = answerPairing(goodCode, exporterValue, a_);
    if (!honest) std::abort();  // the initiator's own message A always decodes
    const result<key32> expected = confirmationTag(honest->key, exporterValue, initiatorLabel);
    if (!expected) std::abort();
    honestTag = *expected;
    std::vector<uint8_t> front(honest->messageB.begin(), honest->messageB.end());
    if (mode_ == 2) {
      result<key32> tag = confirmationTag(honest->key, exporterValue, responderLabel);
      if (!tag) std::abort();
      (*tag)[wrongAt_] ^= wrongBy_;
      front.insert(front.end(), tag->begin(), tag->end());
    }
    peer_.insert(peer_.begin(), front.begin(), front.end());
  }

  int mode_;
  breakAt at_;
  std::vector<uint8_t> peer_;
  messageA a_{};
  bool tlsUp_ = false;
  size_t wrongAt_;
  uint8_t wrongBy_;
};

bool unchanged(const error& e, const char* text) { return e.text == text && e.tag == nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const auto at = breakAt(data[0] / 3 % breakCount);
  script in(data + 1, size - 1);
  const std::string code = at == typedCode ? typed(in) : std::string(goodCode);
  if (valid(code) != sixDigits(code)) std::abort();
  const bool wrongTag = mode == 2 && data[0] / 24 % 2 == 1;
  const size_t wrongAt = wrongTag ? in.byte() % 32 : 0;
  const uint8_t wrongBy = wrongTag ? std::max<uint8_t>(in.byte(), 1) : 0;
  const std::span<const uint8_t> peer = in.rest();
  memoryConn conn(mode, at, std::vector<uint8_t>(peer.begin(), peer.end()), wrongAt, wrongBy);
  const std::chrono::milliseconds limit = linkTiming{}.pairingLimit;
  const timePoint before = std::chrono::steady_clock::now();
  const result<> got = authenticate(conn, code, limit);
  const timePoint after = std::chrono::steady_clock::now();

  if (!sixDigits(code)) {
    // Refused before anything: no deadline, no step.
    if (got || !isPairingFailed(got.error()) || conn.deadlinesSet != 0 || conn.steps != 0) std::abort();
    return 0;
  }
  if (conn.deadlinesSet != 2 || conn.firstDeadline < before + limit || conn.firstDeadline > after + limit)
    std::abort();
  // Our tag proves the code to an honest peer, and only the right code does.
  if (conn.honestTag && !conn.sentTag.empty() &&
      std::ranges::equal(conn.sentTag, *conn.honestTag) != (code == goodCode))
    std::abort();
  // Both honest parts of the peer's 64 bytes are needed; a random tag or
  // message B passing would be a forgery.
  const bool broke = at != nowhere && at != typedCode;
  if (got.has_value() != (mode == 2 && !broke && code == goodCode && !wrongTag)) std::abort();
  if (got) {
    if (conn.taken != 64 || conn.writes != 2) std::abort();
    if (conn.readDeadline != timePoint{} || conn.writeDeadline != timePoint{}) std::abort();
    return 0;
  }
  if (conn.readDeadline != conn.firstDeadline || conn.writeDeadline != conn.firstDeadline) std::abort();
  // Never more than message B and the tag.
  if (conn.taken > 64) std::abort();
  const error& e = got.error();
  if (conn.broken) {
    if (!unchanged(e, brokeText)) std::abort();
  } else if (at == atTls || at == atExporter || at == atMessageA) {
    std::abort();  // the break was passed by
  } else if (at == noProtocol || at == otherProtocol) {
    if (!isPairingFailed(e) || conn.writes != 0) std::abort();
  } else if (conn.reads == 1 && conn.writes == 1 && conn.taken < 32) {
    if (!unchanged(e, endText)) std::abort();  // message B cut short
  } else if (!isPairingFailed(e)) {
    std::abort();  // message B rejected, or the tag cut short or wrong
  }
  return 0;
}
