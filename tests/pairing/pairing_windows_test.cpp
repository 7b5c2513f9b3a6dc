// The connection over Winsock: dialling, transfers, deadlines, close() from
// another thread, and TLS 1.3 with ALPN and the exporter against a server
// in this process.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "pairing/exchange.h"
#include "platform/system_error.h"
#include "support/tcp_conn_checks.h"
#include "support/windows/https_fixture.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using test_support::dialLoopback;
using test_support::expectCloseWakesBoth;
using test_support::promptly;
using bytes = std::vector<uint8_t>;

// A loopback listener the test drives by hand.
class rawListener {
 public:
  explicit rawListener(int backlog = 8) : listener_(backlog) {}
  ~rawListener() {
    for (SOCKET s : accepted_) closesocket(s);
  }
  uint16_t port() const { return listener_.port(); }
  // The next connection, held open until the listener goes.
  SOCKET accept() {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(listener_.socket(), &r);
    timeval tv{10, 0};
    if (select(0, &r, nullptr, nullptr, &tv) != 1) return INVALID_SOCKET;
    const SOCKET s = ::accept(listener_.socket(), nullptr, nullptr);
    if (s != INVALID_SOCKET) accepted_.push_back(s);
    return s;
  }

 private:
  test_support::loopbackListener listener_;
  std::vector<SOCKET> accepted_;
};

// Exactly n bytes from a blocking socket, or fewer when it ends.
bytes receive(SOCKET s, size_t n) {
  bytes out(n);
  size_t got = 0;
  while (got < n) {
    const int r = recv(s, reinterpret_cast<char*>(out.data() + got), int(n - got), 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

TEST(Dial, RefusedAndMalformedAddressesFailWithText) {
  uint16_t unused;
  {
    rawListener l;  // a port that was just free, closed again
    unused = l.port();
  }
  for (std::string_view host : {"127.0.0.1", "localhost", "::1", "127.0.0", "127.0.0.1.5", ""}) {
    const auto c = tcpConn::dial(host, unused, 2s);
    ASSERT_FALSE(c) << host;
    EXPECT_FALSE(c.error().text.empty()) << host;
    EXPECT_EQ(c.error().text.find('\n'), std::string::npos) << host << ": " << c.error().text;
  }
}

TEST(Dial, RefusalIsReportedNotWaitedOut) {
  uint16_t unused;
  {
    rawListener l;
    unused = l.port();
  }
  // A refused connect must not look like silence until the limit.
  const auto c = tcpConn::dial("127.0.0.1", unused, 60s);
  ASSERT_FALSE(c);
  // In the system's own words for Winsock's code.
  EXPECT_EQ(c.error().text, "connect: " + systemMessage(std::error_code(WSAECONNREFUSED, std::system_category())));
}

TEST(TcpConn, CarriesBytesBothWays) {
  rawListener l;
  auto c = dialLoopback(l.port());
  ASSERT_TRUE(c);
  const SOCKET server = l.accept();
  ASSERT_NE(server, INVALID_SOCKET);

  bytes out(100000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7);
  auto sent = std::async(std::launch::async, [&] { return c->write(out.data(), out.size()); });
  EXPECT_EQ(receive(server, out.size()), out);
  ASSERT_TRUE(sent.get());

  const char back[] = "\x01\x02\x03\x04\x05\x06\x07\x08\x09";
  ASSERT_EQ(send(server, back, 9, 0), 9);
  uint8_t in[9];
  const auto r = c->readFull(in, sizeof in);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(bytes(in, in + 9), bytes(back, back + 9));
}

TEST(TcpConn, ReadFailsWhenThePeerCloses) {
  rawListener l;
  auto c = dialLoopback(l.port());
  ASSERT_TRUE(c);
  const SOCKET server = l.accept();
  ASSERT_NE(server, INVALID_SOCKET);
  ASSERT_EQ(send(server, "abc", 3, 0), 3);
  shutdown(server, SD_SEND);
  uint8_t in[9];
  auto r = std::async(std::launch::async, [&] { return c->readFull(in, sizeof in); });
  ASSERT_EQ(r.wait_for(promptly), std::future_status::ready);
  EXPECT_FALSE(r.get());
}

TEST(TcpConn, ReadAndWriteGiveUpAtTheirDeadlines) {
  rawListener l;
  auto c = dialLoopback(l.port());
  ASSERT_TRUE(c);
  ASSERT_NE(l.accept(), INVALID_SOCKET);
  test_support::expectDeadlinesEndReadAndWrite(*c);
}

TEST(TcpConnClose, WakesABlockedReadAndWriteOnPlainTcp) {
  rawListener l;
  auto c = dialLoopback(l.port());
  ASSERT_TRUE(c);
  ASSERT_NE(l.accept(), INVALID_SOCKET);
  expectCloseWakesBoth(*c);
}

// ---- TLS against a server in this process ----------------------------------------

// A self-signed Ed25519 certificate and its key.
struct identity {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  identity() {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("peer.test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, nullptr);
  }
  ~identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

struct serverOptions {
  int maxVersion = TLS1_3_VERSION;
  bool selectAlpn = true;
};

// Accepts one connection, completes the handshake and then only holds the
// connection: the exporter it computed is its result.
class tlsServer {
 public:
  explicit tlsServer(serverOptions o) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, id_.cert);
    SSL_CTX_use_PrivateKey(ctx_, id_.key);
    SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
    if (o.selectAlpn) SSL_CTX_set_alpn_select_cb(ctx_, selectQuillmere, nullptr);
    done_ = std::async(std::launch::async, [this] { return serve(); });
  }
  ~tlsServer() {
    stop_ = true;
    done_.wait();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return listener_.port(); }
  // The server's exporter value, or empty when its handshake failed.
  bytes exporter() {
    EXPECT_EQ(exported_.wait_for(promptly), std::future_status::ready);
    return exported_.get();
  }

 private:
  static int selectQuillmere(SSL*, const unsigned char** out, unsigned char* outLen,
                             const unsigned char* in, unsigned inLen, void*) {
    static const unsigned char ours[] = "\x0bquillmere/2";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLen, ours, sizeof ours - 1, in, inLen) !=
        OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  bool serve() {
    const SOCKET s = listener_.accept();
    if (s == INVALID_SOCKET) {
      result_.set_value({});
      return false;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, int(s));
    bytes value;
    if (SSL_accept(ssl) == 1) {
      value.resize(32);
      const std::string label = pairingExporter;
      SSL_export_keying_material(ssl, value.data(), value.size(), label.data(), label.size(),
                                 nullptr, 0, 1);
    }
    result_.set_value(value);
    while (!stop_) std::this_thread::sleep_for(10ms);
    SSL_free(ssl);
    return true;
  }

  identity id_;
  rawListener listener_;
  SSL_CTX* ctx_;
  std::atomic<bool> stop_{false};
  std::promise<bytes> result_;
  std::future<bytes> exported_ = result_.get_future();
  std::future<bool> done_;
};

TEST(Tls, AgreesOnTheProtocolAndTheExporterWithTheServer) {
  tlsServer server({});
  auto c = dialLoopback(server.port());
  ASSERT_TRUE(c);
  const auto r = c->startTls(pairingAlpn);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(c->alpnSelected(), "quillmere/2");
  const auto mine = c->exporter(pairingExporter);
  ASSERT_TRUE(mine) << mine.error().text;
  EXPECT_EQ(bytes(mine->begin(), mine->end()), server.exporter());
}

TEST(Tls, AServerWithoutTls13IsAHandshakeError) {
  tlsServer server({.maxVersion = TLS1_2_VERSION});
  auto c = dialLoopback(server.port());
  ASSERT_TRUE(c);
  const auto r = c->startTls(pairingAlpn);
  ASSERT_FALSE(r);
  EXPECT_FALSE(isPairingFailed(r.error()));
}

TEST(Tls, NoProtocolChosenStillCompletesTheHandshake) {
  tlsServer server({.selectAlpn = false});
  auto c = dialLoopback(server.port());
  ASSERT_TRUE(c);
  const auto r = c->startTls(pairingAlpn);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(c->alpnSelected(), "");
}

TEST(TcpConnClose, WakesABlockedReadAndWriteOverTls) {
  tlsServer server({});
  auto c = dialLoopback(server.port());
  ASSERT_TRUE(c);
  const auto r = c->startTls(pairingAlpn);
  ASSERT_TRUE(r) << r.error().text;
  expectCloseWakesBoth(*c);
}

}  // namespace
}  // namespace quillmere
