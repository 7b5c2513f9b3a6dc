/*
 * Gives Windows tests a TLS server on loopback and the means to make certificates for it. A test
 * makes a key and certificate with newKey() and certify(), hands them to httpsBodyServer and
 * passes pemOf() of the issuer to the client as its CA. The server's one thread handles
 * connections in turn, and mu_ guards the body it shares with serve().
 */
#include "support/windows/https_fixture.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string_view>

namespace quillmere::test_support {

loopbackListener::loopbackListener(int backlog) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  EXPECT_EQ(bind(s_, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(listen(s_, backlog), 0);
  getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

loopbackListener::~loopbackListener() {
  close();
  WSACleanup();
}

void loopbackListener::close() {
  // Makes a second call do nothing: httpsBodyServer closes the listener early, and the listener's
  // own destructor closes it again.
  if (s_ == INVALID_SOCKET) return;
  closesocket(s_);
  s_ = INVALID_SOCKET;
}

// The caller owns the key and frees it, as it does the certificate from certify().
EVP_PKEY* newKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

X509* certify(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
              std::initializer_list<std::pair<int, const char*>> extensions) {
  X509* c = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), long(GetTickCount() & 0x7FFFFFFF));
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // A self-signed certificate copies its own subject here, so the subject has to be set first.
  X509_set_issuer_name(c, X509_get_subject_name(issuer ? issuer : c));
  X509_set_pubkey(c, key);
  X509V3_CTX ctx{};
  X509V3_set_ctx_nodb(&ctx);
  // Extensions such as key identifiers are derived from these two certificates, which is why the
  // public key is already in place.
  X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(c, e, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(c, issuerKey, EVP_sha256());
  return c;
}

std::string pemOf(X509* cert) {
  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(pem, cert);
  char* bytes = nullptr;
  const long n = BIO_get_mem_data(pem, &bytes);
  // bytes points into the BIO's own memory, so it is copied before BIO_free.
  std::string out(bytes, size_t(n));
  BIO_free(pem);
  return out;
}

httpsBodyServer::httpsBodyServer(X509* cert, EVP_PKEY* key, std::string body)
    : ctx_(SSL_CTX_new(TLS_server_method())), body_(std::move(body)) {
  SSL_CTX_use_certificate(ctx_, cert);
  SSL_CTX_use_PrivateKey(ctx_, key);
  // The thread gets the socket by value, so its loop does not read the listener's s_ while close()
  // overwrites it.
  thread_ = std::thread([this, s = listener_.socket()] { run(s); });
}

httpsBodyServer::~httpsBodyServer() {
  listener_.close();  // ends the accept that waits
  thread_.join();
  SSL_CTX_free(ctx_);
}

void httpsBodyServer::serve(std::string body) {
  std::lock_guard lock(mu_);
  body_ = std::move(body);
}

std::string httpsBodyServer::base() const { return "https://127.0.0.1:" + std::to_string(listener_.port()); }

void httpsBodyServer::run(SOCKET listening) {
  for (;;) {
    const SOCKET s = accept(listening, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, int(s));
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      int n;
      // The headers may arrive in several reads, so the search for the blank line covers all that
      // has been gathered.
      while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
        request.append(buf, size_t(n));
      std::string answer;
      {
        // Length and body are taken under one lock, so they agree even if serve() swaps the body;
        // sending then works on the copy without holding the lock.
        std::lock_guard lock(mu_);
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                 "\r\nConnection: close\r\n\r\n" + body_;
      }
      for (std::string_view left = answer; !left.empty();) {
        const int sent = SSL_write(ssl, left.data(), int(std::min<size_t>(left.size(), 1 << 20)));
        if (sent <= 0) break;
        left.remove_prefix(size_t(sent));
      }
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the socket's ownership with the caller, so it is closed separately.
    SSL_free(ssl);
    closesocket(s);
  }
}

}  // namespace quillmere::test_support
