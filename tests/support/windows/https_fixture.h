// Loopback TLS for the Windows tests: a Winsock listener on 127.0.0.1,
// throwaway certificates, and an HTTPS server that answers every request
// with one body.
#pragma once

#include <winsock2.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace quillmere::test_support {

// A listening socket on 127.0.0.1 at a port the system picks; Winsock stays
// started while it lives. A bind or listen failure fails the current test.
class loopbackListener {
 public:
  explicit loopbackListener(int backlog = 8);
  ~loopbackListener();
  loopbackListener(const loopbackListener&) = delete;
  loopbackListener& operator=(const loopbackListener&) = delete;

  SOCKET socket() const { return s_; }
  uint16_t port() const { return port_; }
  // Closes the socket: an accept still waiting on it fails at once.
  void close();

 private:
  SOCKET s_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

// A fresh P-256 key.
EVP_PKEY* newKey();
// A certificate for `subject` with `key`, signed by `issuerKey` as `issuer`
// (itself when null), valid from an hour ago for two hours, with the given
// extensions (NID and configuration text).
X509* certify(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
              std::initializer_list<std::pair<int, const char*>> extensions);
// The certificate in PEM form, as a CA file holds it.
std::string pemOf(X509* cert);

// Answers every HTTPS request on 127.0.0.1 with 200 and the body last given,
// one request per connection, under `cert` and `key` (the server keeps its
// own references).
class httpsBodyServer {
 public:
  httpsBodyServer(X509* cert, EVP_PKEY* key, std::string body = {});
  ~httpsBodyServer();
  httpsBodyServer(const httpsBodyServer&) = delete;
  httpsBodyServer& operator=(const httpsBodyServer&) = delete;

  void serve(std::string body);
  // "https://127.0.0.1:port".
  std::string base() const;

 private:
  void run(SOCKET listening);

  SSL_CTX* ctx_;
  loopbackListener listener_;
  std::mutex mu_;
  std::string body_;
  std::thread thread_;
};

}  // namespace quillmere::test_support
