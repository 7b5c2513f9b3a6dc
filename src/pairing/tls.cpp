// The connection over the platform socket: deadlines kept as atomics, plain
// and TLS reads and writes that wait outside every lock, and OpenSSL driven
// through a BIO of our own so that all socket calls stay in tcpSocket.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>

#include "base/mutex.h"
#include "pairing/connection.h"
#include "pairing/socket.h"
#include "platform/system_error.h"

namespace quillmere {
namespace {

using std::chrono::steady_clock;

const char* const closedText = "connection closed";
const char* const endText = "connection closed by the peer";
const char* const timeoutText = "i/o timeout";

// The socket BIO: OpenSSL reads and writes through tcpSocket and learns
// "retry" on would-block; the last system error is kept for the error text.
struct bioState {
  tcpSocket* s;
  tcpSocket::io last{tcpSocket::io::done};
};

int bioWrite(BIO* b, const char* p, int n) {
  auto* st = static_cast<bioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  st->last = st->s->send(reinterpret_cast<const uint8_t*>(p), size_t(n));
  if (st->last.what == tcpSocket::io::done) return int(st->last.n);
  if (st->last.what == tcpSocket::io::again) BIO_set_retry_write(b);
  return -1;
}

int bioRead(BIO* b, char* p, int n) {
  auto* st = static_cast<bioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  st->last = st->s->recv(reinterpret_cast<uint8_t*>(p), size_t(n));
  if (st->last.what == tcpSocket::io::done) return int(st->last.n);
  if (st->last.what == tcpSocket::io::end) return 0;
  if (st->last.what == tcpSocket::io::again) BIO_set_retry_read(b);
  return -1;
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmere socket");
    BIO_meth_set_write(b, bioWrite);
    BIO_meth_set_read(b, bioRead);
    BIO_meth_set_ctrl(b, bioCtrl);
    return b;
  }();
  return m;
}

int64_t ticks(timePoint t) { return t.time_since_epoch().count(); }
timePoint fromTicks(int64_t v) { return timePoint(steady_clock::duration(v)); }

class conn final : public tcpConn {
 public:
  explicit conn(std::unique_ptr<tcpSocket> s) : s_(std::move(s)), bio_{s_.get()} {}
  ~conn() override { SSL_free(ssl_); }

  void setReadDeadline(timePoint t) override { readDeadline_.store(ticks(t)); }
  void setWriteDeadline(timePoint t) override { writeDeadline_.store(ticks(t)); }

  result<> readFull(uint8_t* p, size_t n) override {
    if (tls_.load()) return tlsIo(false, p, n);
    for (size_t got = 0; got < n;) {
      if (closed_.load()) return fail(closedText);
      const tcpSocket::io r = s_->recv(p + got, n - got);
      if (r.what == tcpSocket::io::done) {
        got += r.n;
        continue;
      }
      if (auto w = settle(r, false); !w) return w;
    }
    return {};
  }

  result<> write(const uint8_t* p, size_t n) override {
    if (tls_.load()) return tlsIo(true, const_cast<uint8_t*>(p), n);
    for (size_t sent = 0; sent < n;) {
      if (closed_.load()) return fail(closedText);
      const tcpSocket::io r = s_->send(p + sent, n - sent);
      if (r.what == tcpSocket::io::done) {
        sent += r.n;
        continue;
      }
      if (auto w = settle(r, true); !w) return w;
    }
    return {};
  }

  void close() override {
    if (closed_.exchange(true)) return;
    s_->wake();
  }

  result<> startTls(std::string_view alpn) override {
    {
      mutexLock lock(sslMu_);
      if (auto made = makeSsl(alpn); !made) return made;
    }
    for (;;) {
      if (closed_.load()) return fail(closedText);
      int want;
      {
        mutexLock lock(sslMu_);
        ERR_clear_error();
        const int r = SSL_connect(ssl_);
        if (r == 1) {
          const unsigned char* sel = nullptr;
          unsigned len = 0;
          SSL_get0_alpn_selected(ssl_, &sel, &len);
          if (len > 0) alpn_.assign(reinterpret_cast<const char*>(sel), len);
          break;
        }
        want = SSL_get_error(ssl_, r);
        if (want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) return tlsFailure(want);
      }
      if (auto w = settle({tcpSocket::io::again}, want == SSL_ERROR_WANT_WRITE); !w) return w;
    }
    tls_.store(true);
    return {};
  }

  std::string_view alpnSelected() const override { return alpn_; }

  result<std::array<uint8_t, 32>> exporter(std::string_view label) override {
    mutexLock lock(sslMu_);
    std::array<uint8_t, 32> out;
    ERR_clear_error();
    // No context (use_context 0): TLS 1.3 treats it as the zero-length context.
    if (ssl_ == nullptr ||
        SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(),
                                   nullptr, 0, 0) != 1)
      return fail(opensslError());
    return out;
  }

 private:
  // Builds the client: TLS 1.3 only, the ALPN alone, no SNI, no certificate
  // check (TLS 1.3 still makes the server prove its key), nothing resumed.
  result<> makeSsl(std::string_view alpn) REQUIRES(sslMu_) {
    if (alpn.empty() || alpn.size() > 255) return fail("bad application protocol");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    if (!ctx) return fail(opensslError());
    std::string protos(1, char(alpn.size()));
    protos += alpn;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(protos.data()),
                                unsigned(protos.size())) != 0)
      return fail(opensslError());
    SSL* ssl = SSL_new(ctx.get());
    BIO* b = BIO_new(socketMethod());
    if (ssl == nullptr || b == nullptr) {
      SSL_free(ssl);
      BIO_free(b);
      return fail(opensslError());
    }
    BIO_set_data(b, &bio_);
    BIO_set_init(b, 1);
    SSL_set_bio(ssl, b, b);
    SSL_set_connect_state(ssl);
    // A write that has to wait is retried with the same bytes; a moved
    // pointer would be fine too.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_free(ssl_);
    ssl_ = ssl;
    return {};
  }

  // One TLS read of exactly n bytes or one whole TLS write. The SSL object
  // is entered only with the lock held and never waited in: a would-block
  // releases the lock and waits on the socket.
  result<> tlsIo(bool writing, uint8_t* p, size_t n) EXCLUDES(sslMu_) {
    size_t got = 0;
    while (got < n) {
      if (closed_.load()) return fail(closedText);
      int want;
      {
        mutexLock lock(sslMu_);
        ERR_clear_error();
        size_t moved = 0;
        const int r = writing ? SSL_write_ex(ssl_, p, n, &moved)
                              : SSL_read_ex(ssl_, p + got, n - got, &moved);
        if (r == 1) {
          got += moved;
          continue;
        }
        want = SSL_get_error(ssl_, r);
        if (want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) return tlsFailure(want);
      }
      if (auto w = settle({tcpSocket::io::again}, want == SSL_ERROR_WANT_WRITE); !w) return w;
    }
    return {};
  }

  // The error of a failed TLS call; the lock is held.
  std::unexpected<error> tlsFailure(int reason) REQUIRES(sslMu_) {
    if (closed_.load()) return fail(closedText);
    if (reason == SSL_ERROR_ZERO_RETURN) return fail(endText);
    if (reason == SSL_ERROR_SYSCALL) {
      if (ERR_peek_error() != 0) return fail(opensslError());
      if (bio_.last.what == tcpSocket::io::failed) return systemFailure(tcpSocket::errorCode(bio_.last.code));
      return fail(endText);
    }
    return fail(opensslError());
  }

  // Handles a transfer that did not move bytes: waits on again, gives the
  // error otherwise.
  result<> settle(const tcpSocket::io& r, bool forWrite) {
    // A local close shows up as an end or a failure of the shut-down socket.
    if (closed_.load()) return fail(closedText);
    if (r.what == tcpSocket::io::end) return fail(endText);
    if (r.what == tcpSocket::io::failed) return systemFailure(tcpSocket::errorCode(r.code));
    const timePoint deadline = fromTicks((forWrite ? writeDeadline_ : readDeadline_).load());
    const tcpSocket::io w = s_->wait(forWrite, deadline);
    switch (w.what) {
      case tcpSocket::io::woken:
        return fail(closedText);
      case tcpSocket::io::timeout:
        return fail(timeoutText);
      case tcpSocket::io::failed:
        return systemFailure(tcpSocket::errorCode(w.code));
      default:
        return {};
    }
  }

  const std::unique_ptr<tcpSocket> s_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> tls_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
  mutex sslMu_;
  SSL* ssl_ GUARDED_BY(sslMu_) = nullptr;
  bioState bio_ GUARDED_BY(sslMu_);
  std::string alpn_;  // set once by startTls, before other threads read
};

}  // namespace

std::string opensslError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

result<std::shared_ptr<tcpConn>> tcpConn::dial(std::string_view ipv4, uint16_t port,
                                               std::chrono::milliseconds limit) {
  auto s = tcpSocket::dial(ipv4, port, limit);
  if (!s) return std::unexpected(s.error());
  return std::make_shared<conn>(std::move(*s));
}

}  // namespace quillmere
