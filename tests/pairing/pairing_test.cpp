/*
 * Checks the pairing from its byte layouts up to whole connections. The pure parts are compared
 * with values built by hand, then pairingKey runs over a scripted stream whose replies come from a
 * function, so no socket or timing is involved. Loopback sockets cover dialling, deadlines and
 * codes refused before sending. The last groups run authenticate against the peer program, whose
 * printed lines show what reached the other side. Throughout, a pairing failure is kept apart from
 * a plain connection error, since the two are different results to the caller.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "core/connection_manager.h"
#include "pairing/exchange.h"
#include "pairing/socket.h"
#include "pairing/responder.h"
#include "support/loopback_listener.h"
#include "support/peer_process.h"
#include "support/tcp_conn_checks.h"

namespace quillmere {
namespace {

// The whole pairing is given the link's shipped limit, as the program does.
const std::chrono::milliseconds shippedPairingLimit = linkTiming{}.pairingLimit;

using namespace std::chrono_literals;
using test_support::dialLoopback;
using test_support::expectCloseWakesBoth;
using test_support::loopbackListener;
using test_support::peerProcess;
using test_support::promptly;
using std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;

// A key whose bytes count up from `first`, wrapping at 256: counting(0xA0) is A0, A1 and so on up
// to BF. Different starts give keys that differ in each byte.
key32 counting(uint8_t first) {
  key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(first + i);
  return k;
}

// Joins the parts byte for byte. A part that holds a zero byte must come as a string_view with an
// explicit length, because one made from a plain literal would end at the zero.
bytes cat(std::initializer_list<std::string_view> parts) {
  bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- Pure parts ------------------------------------------------------------------

TEST(PairingContext, IsTheFourLengthPrefixedFieldsInEightyBytes) {
  const key32 exporter = counting(0xA0);
  // Each field follows its length in two bytes, high byte first: 2+10 for the protocol name, 2+17
  // and 2+13 for the two party names and 2+32 for the exporter, 80 in all.
  bytes want = cat({std::string_view("\x00\x0a", 2), "cpace-r255", std::string_view("\x00\x11", 2),
                    "Quillmere Windows", std::string_view("\x00\x0d", 2), "Quillmere Mac",
                    std::string_view("\x00\x20", 2)});
  want.insert(want.end(), exporter.begin(), exporter.end());
  ASSERT_EQ(want.size(), 80u);
  const auto got = pairingContext(exporter);
  EXPECT_EQ(bytes(got.begin(), got.end()), want);
}

TEST(PairingFailure, IsRecognisedByIdentityNotByText) {
  const error e = errPairingFailed();
  EXPECT_EQ(e.text, "pairing failed");
  EXPECT_TRUE(isPairingFailed(e));
  // A copy must keep the identity, because errors are handed on by value inside results.
  const error copy = e;
  EXPECT_TRUE(isPairingFailed(copy));
  // The same words in an error built elsewhere must not count as a pairing failure.
  EXPECT_FALSE(isPairingFailed(error{"pairing failed"}));
  EXPECT_FALSE(isPairingFailed(error{"connection closed"}));
}

TEST(ConfirmationTag, IsHmacOfTheExporterFollowedByTheLabel) {
  const key32 key = counting(1), exporter = counting(0x40);
  for (std::string_view label : {"Windows", "Mac"}) {
    // The message is the 32 exporter bytes with the label straight after them, without a length or
    // separator. The label is what makes the two sides' tags differ under one key.
    bytes message(exporter.begin(), exporter.end());
    message.insert(message.end(), label.begin(), label.end());
    key32 want;
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), message.data(), message.size(), want.data(),
         &len);
    const auto got = confirmationTag(key, exporter, label);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, want) << label;
  }
}

// One row of the table: `in` is the code as entered and `out` what must remain of it. The name
// becomes part of the test's name, so it has to be alphanumeric.
struct normalizeCase {
  const char* name;
  std::string_view in;
  std::string_view out;
};

class NormalizeTable : public testing::TestWithParam<normalizeCase> {};

TEST_P(NormalizeTable, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(normalize(GetParam().in), GetParam().out);
}

// The literals are split after the hex escapes because an escape takes in as many hex digits as
// follow: "\x85123456" would be read as one oversized character. The multi-byte rows check that a
// white space character is removed as a whole UTF-8 sequence, and the inner rows that trimming
// stops at the first character that is not white space.
INSTANTIATE_TEST_SUITE_P(
    cases, NormalizeTable,
    testing::Values(
        normalizeCase{"plain", "123456", "123456"},
        normalizeCase{"empty", "", ""},
        normalizeCase{"onlySpaces", " \t\r\n", ""},
        normalizeCase{"asciiBothEnds", " \t123456\r\n\v\f", "123456"},
        normalizeCase{"inner", " 123 456 ", "123 456"},
        normalizeCase{"nel", "\xC2\x85" "123456", "123456"},
        normalizeCase{"noBreak", "123456\xC2\xA0", "123456"},
        normalizeCase{"ogham", "\xE1\x9A\x80" "123456", "123456"},
        normalizeCase{"enQuad", "\xE2\x80\x80" "123456", "123456"},
        normalizeCase{"hairSpace", "123456\xE2\x80\x8A", "123456"},
        normalizeCase{"lineAndParagraph", "\xE2\x80\xA8" "123456\xE2\x80\xA9", "123456"},
        normalizeCase{"narrowNoBreak", "\xE2\x80\xAF" "123456", "123456"},
        normalizeCase{"mathSpace", "123456\xE2\x81\x9F", "123456"},
        normalizeCase{"ideographic", "\xE3\x80\x80" "123456\xE3\x80\x80", "123456"},
        normalizeCase{"mixedRun", "\xE3\x80\x80 \xC2\xA0\t123456\xE2\x80\x83 \xE3\x80\x80", "123456"},
        // Not white space: zero-width space, byte-order mark, full-width digits.
        normalizeCase{"zeroWidthKept", "\xE2\x80\x8B" "123456", "\xE2\x80\x8B" "123456"},
        normalizeCase{"bomKept", "\xEF\xBB\xBF" "123456", "\xEF\xBB\xBF" "123456"},
        normalizeCase{"fullWidthKept", " \xEF\xBC\x91 ", "\xEF\xBC\x91"},
        normalizeCase{"innerIdeographicKept", "12\xE3\x80\x80" "34", "12\xE3\x80\x80" "34"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The exchange over a scripted stream ---------------------------------------------

// A stream whose other side is a function: each write is recorded and may
// queue an answer for the reads that follow.
class scriptedStream : public tcpConn {
 public:
  // Called during write() with the bytes just written. What it returns is queued for reading at
  // once, so one thread can play both sides. By default nothing is answered.
  std::function<bytes(const bytes& written)> answer = [](const bytes&) { return bytes{}; };
  std::vector<bytes> writes;
  // When set, write() fails with this error and neither records the bytes nor calls `answer`.
  std::optional<error> writeError;

  // Deadlines can be ignored here because a read never waits: the bytes are either queued already
  // or the read fails.
  void setReadDeadline(timePoint) override {}
  void setWriteDeadline(timePoint) override {}
  result<> readFull(uint8_t* p, size_t n) override {
    // A read is all or nothing. With 31 bytes queued and 32 wanted, the rest is discarded and the
    // read fails, as on a connection that ended in the middle of a message. The bad-answer test
    // compares this error text.
    if (queued_.size() < n) {
      queued_.clear();
      return fail("end of stream");
    }
    std::copy_n(queued_.begin(), n, p);
    queued_.erase(queued_.begin(), queued_.begin() + std::ptrdiff_t(n));
    return {};
  }
  result<> write(const uint8_t* p, size_t n) override {
    if (writeError) return std::unexpected(*writeError);
    writes.emplace_back(p, p + n);
    const bytes reply = answer(writes.back());
    queued_.insert(queued_.end(), reply.begin(), reply.end());
    return {};
  }
  void close() override {}
  // The TLS members are stubs, since pairingKey is handed its exporter as an argument in these
  // tests.
  result<> startTls(std::string_view) override { return {}; }
  std::string_view alpnSelected() const override { return {}; }
  result<key32> exporter(std::string_view) override { return key32{}; }

 private:
  std::deque<uint8_t> queued_;
};

// The responder written out afresh from the exchange's definition, with
// OpenSSL's other HKDF interface, as a check on the library's composition.
struct independentResponder {
  std::string code;
  key32 exporter;
  // Filled in by each call, for the test to compare with the initiator's key afterwards.
  key32 key{};

  // Takes message A, a 16-byte salt followed by a 32-byte group element, and returns message B,
  // this side's 32-byte element.
  bytes operator()(const bytes& a) {
    EXPECT_EQ(a.size(), 48u);
    // EXPECT_EQ records the failure but does not stop, and the code below reads 48 bytes from `a`.
    // An empty reply then makes the initiator's read fail.
    if (a.size() != 48) return {};
    bytes info = cat({std::string_view("\x00\x0a", 2), "cpace-r255", std::string_view("\x00\x11", 2),
                      "Quillmere Windows", std::string_view("\x00\x0d", 2), "Quillmere Mac",
                      std::string_view("\x00\x20", 2)});
    info.insert(info.end(), exporter.begin(), exporter.end());
    uint8_t uniform[64];
    size_t len = sizeof uniform;
    EVP_PKEY_CTX* h = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    EXPECT_EQ(EVP_PKEY_derive_init(h), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(h, EVP_sha256()), 1);
    // HKDF gets the salt from message A, the code as its input key and the context as info. A
    // difference in the code or the exporter therefore leads to another generator below.
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(h, a.data(), 16), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(h, reinterpret_cast<const uint8_t*>(code.data()),
                                         int(code.size())),
              1);
    EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(h, info.data(), int(info.size())), 1);
    EXPECT_EQ(EVP_PKEY_derive(h, uniform, &len), 1);
    EVP_PKEY_CTX_free(h);
    uint8_t g[32], b[32], secret[32], k[32];
    // Maps the 64 derived bytes to a group element, which serves as the generator in place of a
    // fixed base point.
    crypto_core_ristretto255_from_hash(g, uniform);
    crypto_core_ristretto255_scalar_random(secret);
    // b is this side's secret times the generator, and k is the same secret times the initiator's
    // element. The initiator multiplies b by its own secret and reaches the same k, provided both
    // began from the same generator.
    EXPECT_EQ(crypto_scalarmult_ristretto255(b, secret, g), 0);
    EXPECT_EQ(crypto_scalarmult_ristretto255(k, secret, a.data() + 16), 0);
    // The key is an HMAC over the shared element k, keyed with messages A and B together: 48 + 32
    // = 80 bytes. Both messages are thus bound into the key as they were sent.
    bytes transcript = a;
    transcript.insert(transcript.end(), b, b + 32);
    unsigned klen = 0;
    HMAC(EVP_sha256(), transcript.data(), int(transcript.size()), k, 32, key.data(), &klen);
    return bytes(b, b + 32);
  }
};

// One pairing of two sides that may differ in code or exporter. `agree` says whether the two keys
// must come out equal.
struct agreementCase {
  const char* name;
  std::string initiatorCode;
  std::string responderCode;
  key32 initiatorExporter;
  key32 responderExporter;
  bool agree;
};

class PairingKeyAgreement : public testing::TestWithParam<agreementCase> {};

TEST_P(PairingKeyAgreement, MatchesAnIndependentResponderExactlyWhenCodeAndExporterMatch) {
  const auto& c = GetParam();
  // Both responders: the one written here and the library's own.
  for (bool library : {false, true}) {
    SCOPED_TRACE(library ? "library responder" : "independent responder");
    scriptedStream s;
    independentResponder independent{c.responderCode, c.responderExporter};
    key32 libraryKey{};
    if (library) {
      s.answer = [&](const bytes& a) {
        messageA m;
        // Copies what was written into the fixed-size message, which relies on the initiator
        // sending no more than 48 bytes. The size is checked again below through s.writes.
        std::copy(a.begin(), a.end(), m.begin());
        auto r = answerPairing(c.responderCode, c.responderExporter, m);
        EXPECT_TRUE(r) << r.error().text;
        if (!r) return bytes{};
        libraryKey = r->key;
        return bytes(r->messageB.begin(), r->messageB.end());
      };
    } else {
      // std::function would store a copy, and the key would be written to that copy. The reference
      // keeps it in `independent`, where the comparison below reads it.
      s.answer = std::ref(independent);
    }
    const auto key = pairingKey(s, c.initiatorCode, c.initiatorExporter);
    // A key is expected even when the codes differ. pairingKey cannot notice a mismatch, which
    // shows up later when the confirmation tags are compared.
    ASSERT_TRUE(key) << key.error().text;
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0].size(), 48u);
    // Compares in both directions: equal keys where `agree` is true, different ones where it is
    // false.
    EXPECT_EQ(*key == (library ? libraryKey : independent.key), c.agree);
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, PairingKeyAgreement,
    testing::Values(
        agreementCase{"sameCode", "123456", "123456", counting(0), counting(0), true},
        agreementCase{"otherCode", "123456", "123457", counting(0), counting(0), false},
        agreementCase{"otherExporter", "123456", "123456", counting(0), counting(1), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the exchange twice with the same inputs and compares the two parts of message A separately,
// so a fresh salt cannot hide a repeated element or the other way round.
TEST(PairingKey, DrawsAFreshSaltAndElementEveryTime) {
  std::vector<bytes> first;
  for (int i = 0; i < 2; ++i) {
    scriptedStream s;
    s.answer = independentResponder{"123456", counting(0)};
    ASSERT_TRUE(pairingKey(s, "123456", counting(0)));
    first.push_back(s.writes.at(0));
  }
  EXPECT_NE(bytes(first[0].begin(), first[0].begin() + 16), bytes(first[1].begin(), first[1].begin() + 16));
  EXPECT_NE(bytes(first[0].begin() + 16, first[0].end()), bytes(first[1].begin() + 16, first[1].end()));
}

// Reads two digits per byte, so "0a1b" gives 0A 1B. A lone last digit is ignored, and std::stoi
// throws if a pair does not begin with a hex digit.
bytes fromHex(std::string_view hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Gives an array of fixed size. Input of another length is recorded as a failure, and the result
// is then cut off or filled up with zeros, so the copy stays within bounds.
template <size_t n>
std::array<uint8_t, n> fromHexTo(std::string_view hex) {
  const bytes b = fromHex(hex);
  EXPECT_EQ(b.size(), n);
  std::array<uint8_t, n> out{};
  std::copy_n(b.begin(), std::min(n, b.size()), out.begin());
  return out;
}

// Printed by `independent_peer.py --vectors`, the responder written apart
// from this library, for fixed draws on both sides.
struct knownAnswers {
  std::string_view code = "482913";
  key32 exporter = fromHexTo<32>("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  std::array<uint8_t, 16> salt = fromHexTo<16>("101112131415161718191a1b1c1d1e1f");
  std::array<uint8_t, 64> wideA = fromHexTo<64>(
      "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930"
      "373e454c535a61686f767d848b9299a0a7aeb5bc");
  bytes context = fromHex(
      "000a63706163652d7232353500115175696c6c6d6572652057696e646f7773000d5175696c6c6d657265204d"
      "61630020a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  bytes generator = fromHex("380f559d5f3fd09cb0d2fb1a2971fd3c43e7d2ac9f42ec3f3d296d79d2324850");
  bytes messageA = fromHex(
      "101112131415161718191a1b1c1d1e1fe0d898223fe7a2639e8d7eaf8a023889dc07bbc021746f020462b819c4"
      "7c7836");
  bytes messageB = fromHex("62333bbcb140b0e70ed49dce32e454d53d43b9c16b98cb4db67cd992217d4161");
  key32 key = fromHexTo<32>("af2e94935b3ab0c07d4ca16e3b08725c778e98d8bdc34e9d34708321644d80e6");
  key32 tagWindows = fromHexTo<32>("f1fe214f5ebadf75f8730c61746df10abf2144abcd640a85d4175e0147492e6e");
  key32 tagMac = fromHexTo<32>("704a1693d94bf43ffe8e8d000103941589f1bc19a797d01137571f5381e246bb");
};

TEST(PairingKey, GivesTheKnownAnswersOfTheIndependentResponder) {
  const knownAnswers k;
  const auto context = pairingContext(k.exporter);
  EXPECT_EQ(bytes(context.begin(), context.end()), k.context);

  scriptedStream s;
  // The reply can be a constant because the draws passed below fix message A too. Were message A
  // to change, the recorded message B would no longer belong to it.
  s.answer = [&](const bytes&) { return k.messageB; };
  // The last argument replaces the random salt and the 64 random bytes behind the scalar, which
  // makes the run repeatable.
  const auto key = pairingKey(s, k.code, k.exporter, pairingDraws{k.salt, k.wideA});
  ASSERT_TRUE(key) << key.error().text;
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0], k.messageA);
  EXPECT_EQ(*key, k.key);
  // Compares a result with a plain key, which is true only if the result holds a value and that
  // value matches.
  EXPECT_EQ(confirmationTag(*key, k.exporter, initiatorLabel), k.tagWindows);
  EXPECT_EQ(confirmationTag(*key, k.exporter, responderLabel), k.tagMac);

  // With the scalar 1, message A carries the generator itself.
  std::array<uint8_t, 64> one{1};
  scriptedStream unit;
  unit.answer = [&](const bytes&) { return k.messageB; };
  // Just the first, lowest byte of the 64 is 1, so the number they encode is 1 and multiplying by
  // it leaves the generator unchanged.
  ASSERT_TRUE(pairingKey(unit, k.code, k.exporter, pairingDraws{k.salt, one}));
  EXPECT_EQ(bytes(unit.writes.at(0).begin() + 16, unit.writes.at(0).end()), k.generator);
}

// A reply to message A that must be refused. `pairingFailure` tells a complete but unacceptable
// element (true) from a reply that breaks off early (false).
struct badAnswerCase {
  const char* name;
  bytes reply;
  bool pairingFailure;
};

class PairingKeyBadAnswer : public testing::TestWithParam<badAnswerCase> {};

TEST_P(PairingKeyBadAnswer, GivesTheRightKindOfError) {
  scriptedStream s;
  s.answer = [&](const bytes&) { return GetParam().reply; };
  const auto key = pairingKey(s, "123456", counting(0));
  ASSERT_FALSE(key);
  EXPECT_EQ(isPairingFailed(key.error()), GetParam().pairingFailure) << key.error().text;
  // The stream's own error has to come through with its text unchanged.
  if (!GetParam().pairingFailure) {
    EXPECT_EQ(key.error().text, "end of stream");
  }
}

// The low-order points of the curve all encode as the identity or fail to
// decode; 0xFF..FF is above the field prime, so not canonical.
INSTANTIATE_TEST_SUITE_P(
    cases, PairingKeyBadAnswer,
    testing::Values(badAnswerCase{"identity", bytes(32, 0x00), true},
                      badAnswerCase{"nonCanonical", bytes(32, 0xFF), true},
                      badAnswerCase{"negativeFieldElement", [] {
                                      bytes b(32, 0);
                                      b[0] = 1;  // odd: a negative encoding, refused
                                      return b;
                                    }(),
                                    true},
                      badAnswerCase{"short", bytes(31, 0x11), false},
                      badAnswerCase{"nothing", bytes{}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PairingKey, PassesAWriteErrorOnUnchanged) {
  scriptedStream s;
  s.writeError = error{"broken pipe"};
  const auto key = pairingKey(s, "123456", counting(0));
  ASSERT_FALSE(key);
  EXPECT_FALSE(isPairingFailed(key.error()));
  EXPECT_EQ(key.error().text, "broken pipe");
}

// ---- Sockets without a peer program -----------------------------------------------------

// Everything the other side sent until it closed.
size_t drain(int fd) {
  size_t total = 0;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Ten seconds without data also end the count, so a connection that is never closed cannot
    // hang the test.
    if (poll(&p, 1, 10000) != 1) return total;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return total;
    total += size_t(n);
  }
}

class InvalidCode : public testing::TestWithParam<std::string> {};

// A code of the wrong form must be refused on this side alone, so that nothing derived from it
// reaches the network.
TEST_P(InvalidCode, FailsPairingBeforeAnyByteIsSent) {
  loopbackListener l;
  auto c = dialLoopback(l.port());
  ASSERT_TRUE(c);
  const int server = l.acceptHeld();
  ASSERT_GE(server, 0);
  const auto r = authenticate(*c, GetParam(), shippedPairingLimit);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isPairingFailed(r.error()));
  // Closing first gives the server end its end of stream, so drain() returns at once instead of
  // waiting for its timeout.
  c->close();
  EXPECT_EQ(drain(server), 0u);
}

// The rows vary the length and the kind of character. " 123456" is refused too, so authenticate
// does not trim for its caller, and a full-width digit does not count as a digit.
INSTANTIATE_TEST_SUITE_P(cases, InvalidCode,
                         testing::Values("12345a", "12345", "1234567", "", " 123456",
                                           "\xEF\xBC\x91" "23456"));

TEST(Dial, RefusedAndMalformedAddressesFail) {
  uint16_t unused;
  {
    // The inner scope closes the listener before the dials begin, which leaves a port number that
    // nobody is expected to listen on.
    loopbackListener l;  // a port that was just free, closed again
    unused = l.port();
  }
  // Names and IPv6 addresses fail as well as incomplete ones, since dial takes IPv4 addresses in
  // dotted form.
  for (std::string_view host : {"127.0.0.1", "localhost", "::1", "127.0.0", "127.0.0.1.5"}) {
    const auto c = tcpConn::dial(host, unused, 2s);
    EXPECT_FALSE(c) << host;
  }
  // How a failed dial reads: the step and the system's words, or the address.
  const auto refused = tcpConn::dial("127.0.0.1", unused, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, std::string("connect: ") + std::strerror(ECONNREFUSED));
  // The leading zero in the last part is enough to make the address malformed, so the failure
  // names the address and not a connect step.
  const auto malformed = tcpConn::dial("127.0.0.01", unused, 2s);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text, "not an IPv4 address: 127.0.0.01");
}

// This process's descriptor connected to `port` on loopback, or -1.
int socketConnectedTo(uint16_t port) {
  // getpeername fails for descriptors that are closed, not sockets or not connected, so those are
  // passed over. The accepted end of the same connection does not match either: its peer port is
  // the one the dialling side was given, not the listener's.
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

// Read back from the dialled socket itself: frames leave without waiting
// behind Nagle's algorithm, and the send buffer is the room chosen, not the
// system's growing default.
TEST(Dial, TheDialledSocketHasNoDelayAndItsOwnSendBuffer) {
  loopbackListener l;
  const auto c = dialLoopback(l.port());
  ASSERT_TRUE(c);
  const int fd = socketConnectedTo(l.port());
  ASSERT_GE(fd, 0);
  int noDelay = 0, sendBuffer = 0;
  socklen_t len = sizeof noDelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
  EXPECT_NE(noDelay, 0);
  // getsockopt writes the size it used back into len, so len is set anew before the next call.
  len = sizeof sendBuffer;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &len), 0);
  EXPECT_EQ(sendBuffer, tcpSocket::sendBufferBytes);  // as Linux reports it: doubled from what was set
}

TEST(Dial, GivesUpAtTheLimitWhenNobodyAnswers) {
  // A listener that never accepts, with its queue filled: further handshakes
  // get no answer.
  loopbackListener l(true, 0);
  std::vector<std::shared_ptr<tcpConn>> fillers;
  timePoint started;
  result<std::shared_ptr<tcpConn>> c;
  // How many connections the queue takes is up to the system, so the loop dials until one fails,
  // up to eight times. `started` is reset before each dial, so the time checked below is that of
  // the failed one alone.
  for (int i = 0; i < 8; ++i) {
    started = steady_clock::now();
    c = tcpConn::dial("127.0.0.1", l.port(), 300ms);
    if (!c) break;
    // Holding the connections keeps them open while the later dials are tried.
    fillers.push_back(*c);
  }
  ASSERT_FALSE(c) << "the listen queue never filled";
  // Allows 10 ms less than the 300 ms limit for rounding in the timers.
  EXPECT_GE(steady_clock::now() - started, 290ms);
}

TEST(TcpConn, ReadAndWriteGiveUpAtTheirDeadlines) {
  loopbackListener l;
  auto c = dialLoopback(l.port());
  ASSERT_TRUE(c);
  ASSERT_GE(l.acceptHeld(), 0);
  test_support::expectDeadlinesEndReadAndWrite(*c);
}

// ---- Against the peer program ---------------------------------------------------------------

// Reads the peer's lines up to "closed".
std::vector<std::string> linesUntilClosed(peerProcess& peer) {
  std::vector<std::string> out;
  // line() returns nothing on a timeout as well as at the end of the output. Either way "closed"
  // was not seen, which is recorded as a failure, while the lines collected so far are still
  // returned.
  while (auto l = peer.line()) {
    if (*l == "closed") return out;
    out.push_back(*l);
  }
  ADD_FAILURE() << "the peer never closed the connection";
  return out;
}

bool has(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines)
    if (l.starts_with(prefix)) return true;
  return false;
}

// Sends frames in both directions after the pairing and checks them at the far end, through the
// decoded heartbeat here and the printed lines there.
TEST(Authenticate, PairsWithTheSameCodeAndCarriesFramesBothWays) {
  peerProcess peer({"--side", "-2", "--screen", "2560x1600"});
  auto c = dialLoopback(peer.port());
  ASSERT_TRUE(c);
  const auto r = authenticate(*c, "123456", shippedPairingLimit);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(peer.waitFor("paired"));

  frame f;
  ASSERT_TRUE(c->readFull(f.data(), f.size()));
  // The side option shifts the first value by -2. The screen is packed with the width in the upper
  // 16 bits and the height in the lower: 2560 * 65536 + 1600 = 167773760.
  EXPECT_EQ(decode(f.data()), (Event{kindHeartbeat, 0x514D0001 - 2, (2560 << 16) | 1600}));

  const Event sent[] = {{kindKey, 65, 1}, {kindMove, -3, 5}, {kindPosition, 0, 32766}};
  for (const Event& ev : sent) {
    encode(ev, f.data());
    ASSERT_TRUE(c->write(f.data(), f.size()));
  }
  for (const Event& ev : sent) {
    const auto l = peer.waitFor(std::string(kindName(ev.Kind)) + " ");
    ASSERT_TRUE(l);
    // The space after the last number matters: without it an expected 5 would also match a printed
    // 51.
    EXPECT_TRUE(l->starts_with(std::string(kindName(ev.Kind)) + " " + std::to_string(ev.A) + " " +
                               std::to_string(ev.B) + " "))
        << *l;
  }
  c->close();
  // The three expected lines have been consumed by now, so another line beginning with "kind"
  // would be a frame that this side never sent.
  EXPECT_FALSE(has(linesUntilClosed(peer), "kind"));
}

TEST(Authenticate, LinkCarriesReadsAndWritesFromTwoThreadsAtOnce) {
  peerProcess peer;
  auto c = dialLoopback(peer.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(authenticate(*c, "123456", shippedPairingLimit));
  constexpr int frames = 300;
  // The reader waits for three heartbeats while the writer sends its frames, so the connection is
  // used in both directions at the same time. Each thread has its own frame buffer and shares just
  // the connection.
  auto reader = std::async(std::launch::async, [&] {
    frame f;
    for (int i = 0; i < 3; ++i) {
      if (!c->readFull(f.data(), f.size())) return false;
      if (decode(f.data()).Kind != kindHeartbeat) return false;
    }
    return true;
  });
  auto writer = std::async(std::launch::async, [&] {
    frame f;
    for (int i = 0; i < frames; ++i) {
      encode({kindMove, i, -i}, f.data());
      if (!c->write(f.data(), f.size())) return false;
    }
    return true;
  });
  EXPECT_TRUE(reader.get());
  EXPECT_TRUE(writer.get());
  // Numbered frames reveal a loss or a change of order: frame 7 must be printed as "kindMove 7 -7
  // ", and each line found has to be the next in the row.
  for (int i = 0; i < frames; ++i) {
    const auto l = peer.waitFor("kindMove ");
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->starts_with("kindMove " + std::to_string(i) + " " + std::to_string(-i) + " "))
        << *l;
  }
}

// One misbehaviour of the peer, chosen by its options, and the kind of error it must lead to.
// `limit` is the time given to the whole pairing.
struct failureCase {
  const char* name;
  std::vector<std::string> peerOptions;
  std::chrono::milliseconds limit;
  bool pairingFailure;
  const char* peerSays;  // a line the peer prints, or nullptr
  // Set where the peer stays silent or answers too late, so that authenticate must use up its
  // limit and not give up early.
  bool waitsOutLimit = false;
};

class AuthenticateFailure : public testing::TestWithParam<failureCase> {};

TEST_P(AuthenticateFailure, ReportsTheRightKindAndSendsNothingMore) {
  const auto& c = GetParam();
  peerProcess peer(c.peerOptions);
  auto conn = dialLoopback(peer.port());
  ASSERT_TRUE(conn);
  const auto start = steady_clock::now();
  const auto r = authenticate(*conn, "123456", c.limit);
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(isPairingFailed(r.error()), c.pairingFailure) << r.error().text;
  EXPECT_FALSE(r.error().text.empty());
  if (c.waitsOutLimit) {
    // With a limit of 1 s the call has to take at least 990 ms.
    EXPECT_GE(took, c.limit - 10ms);
  }
  // The peer's "closed" line, which ends the collection below, is awaited after this side has
  // closed the connection.
  conn->close();
  const auto lines = linesUntilClosed(peer);
  // After a refused answer this side stays silent: no tag, no alert data.
  EXPECT_FALSE(has(lines, "unexpected"));
  if (c.peerSays) {
    EXPECT_TRUE(has(lines, c.peerSays)) << c.peerSays;
  }
}

// A short message B counts as a broken connection, but a complete one that is unacceptable counts
// as a pairing failure. A tag that is wrong or comes after the limit is a pairing failure too,
// while silence from the start is not. The rows for bytes 17 and 31 make sure that the comparison
// covers the tag to its end and not just its beginning.
INSTANTIATE_TEST_SUITE_P(
    cases, AuthenticateFailure,
    testing::Values(
        failureCase{"noAlpn", {"--no-alpn"}, 4s, true, nullptr},
        failureCase{"tls12Only", {"--tls12"}, 4s, false, "failed "},
        failureCase{"garbage", {"--garbage"}, 4s, false, nullptr},
        failureCase{"shortB", {"--short-b"}, 4s, false, nullptr},
        failureCase{"identityB", {"--identity-b"}, 4s, true, nullptr},
        failureCase{"nonCanonicalB", {"--noncanonical-b"}, 4s, true, nullptr},
        failureCase{"otherCode", {"--code", "654321"}, 4s, true, "rejected tag"},
        failureCase{"wrongTag", {"--wrong-tag"}, 4s, true, nullptr},
        failureCase{"wrongTagMiddleByte", {"--wrong-tag-byte", "17"}, 4s, true, nullptr},
        failureCase{"wrongTagLastByte", {"--wrong-tag-byte", "31"}, 4s, true, nullptr},
        failureCase{"lateTag", {"--late-tag", "1500"}, 1s, true, nullptr, true},
        failureCase{"silentAccept", {"--silent-accept"}, 1s, false, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Authenticate, ATagLateButWithinTheLimitStillPairs) {
  // The counterpart of the lateTag row above: a delay by itself is no failure as long as the limit
  // has not passed.
  peerProcess peer({"--late-tag", "300"});
  auto c = dialLoopback(peer.port());
  ASSERT_TRUE(c);
  const auto r = authenticate(*c, "123456", shippedPairingLimit);
  EXPECT_TRUE(r) << r.error().text;
  EXPECT_TRUE(peer.waitFor("paired"));
}

TEST(Authenticate, LeavesNoDeadlineBehind) {
  // Without heartbeats nothing arrives on its own, so the read below stays blocked until the test
  // has a frame sent.
  peerProcess peer({"--no-heartbeat"});
  auto c = dialLoopback(peer.port());
  ASSERT_TRUE(c);
  const auto r = authenticate(*c, "123456", 1s);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(peer.waitFor("paired"));
  frame f;
  auto read = std::async(std::launch::async, [&] { return c->readFull(f.data(), f.size()); });
  // The wait of 1500 ms goes past the 1 s limit given to authenticate. A deadline left on the
  // connection would have ended the read by then.
  ASSERT_EQ(read.wait_for(1500ms), std::future_status::timeout) << "the old deadline still applied";
  // A frame sent now completes the same read, which shows that it was waiting on a working
  // connection.
  peer.send("kindKey 65 1");
  ASSERT_EQ(read.wait_for(promptly), std::future_status::ready);
  const auto got = read.get();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(decode(f.data()), (Event{kindKey, 65, 1}));
}

// ---- close() from another thread -----------------------------------------------------------------

TEST(TcpConnClose, WakesABlockedReadAndWriteOverTls) {
  // With no heartbeats the read finds nothing, and with a peer that does not read, the writes fill
  // the buffers and block. Both directions have to be stuck before close() can be seen to wake
  // them.
  peerProcess peer({"--no-heartbeat", "--no-read"});
  auto c = dialLoopback(peer.port());
  ASSERT_TRUE(c);
  const auto r = authenticate(*c, "123456", shippedPairingLimit);
  ASSERT_TRUE(r) << r.error().text;
  expectCloseWakesBoth(*c);
}

TEST(TcpConnClose, WakesABlockedReadAndWriteOnPlainTcp) {
  loopbackListener l;
  auto c = dialLoopback(l.port());
  ASSERT_TRUE(c);
  // The server's end stays open without being read from or written to here, which blocks both
  // directions without TLS.
  const int server = l.acceptHeld();
  ASSERT_GE(server, 0);
  expectCloseWakesBoth(*c);
}

TEST(TcpConnClose, WakesAHandshakeInProgress) {
  peerProcess peer({"--silent-accept"});
  auto c = dialLoopback(peer.port());
  ASSERT_TRUE(c);
  // The limit of 60 s is far longer than the waits below, so a prompt return can only come from
  // close() and not from the deadline.
  auto pairing = std::async(std::launch::async, [&] { return authenticate(*c, "123456", 60s); });
  // Waits until the peer holds the connection. The 200 ms that follow show that authenticate is
  // still blocked before it is interrupted.
  ASSERT_TRUE(peer.waitFor("accepted"));
  ASSERT_EQ(pairing.wait_for(200ms), std::future_status::timeout);
  c->close();
  ASSERT_EQ(pairing.wait_for(promptly), std::future_status::ready);
  const auto r = pairing.get();
  ASSERT_FALSE(r);
  // Being closed from this side says nothing about the code, so it must not be reported as a
  // pairing failure.
  EXPECT_FALSE(isPairingFailed(r.error()));
}

}  // namespace
}  // namespace quillmere
