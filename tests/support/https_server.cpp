#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace quillmere::test_support {
namespace {

constexpr size_t headRoom = 64 << 10;

using keyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using certPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("https server: ") + what);
}

void addExtension(X509* cert, X509V3_CTX* v3, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value.c_str());
  need(ext && X509_add_ext(cert, ext, -1) == 1, "certificate extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` signed by `signerKey` (and named after `issuer`,
// itself when null).
certPtr makeCertificate(EVP_PKEY* key, EVP_PKEY* signerKey, X509* issuer, const char* commonName,
                        bool authority, const std::string& names) {
  static std::atomic<long> serial{1};
  certPtr cert(X509_new(), X509_free);
  need(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  addExtension(cert.get(), &v3, NID_subject_key_identifier, "hash");
  if (authority) {
    addExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), &v3, NID_authority_key_identifier, "keyid");
    addExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), &v3, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), &v3, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), &v3, NID_subject_alt_name, names);
  }
  need(X509_sign(cert.get(), signerKey, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string statusLine(int status) { return "HTTP/1.1 " + std::to_string(status) + " " + reason(status); }

}  // namespace

// One accepted connection's TLS stream.
class connectionStream final : public answerStream {
 public:
  connectionStream(httpsServer& server, SSL* ssl) : server_(server), ssl_(ssl) {}

  bool send(std::string_view bytes) override {
    {
      std::lock_guard lock(server_.mu_);
      if (server_.stopping_) return false;
    }
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), int(std::min<size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  bool pause(std::chrono::milliseconds d) override {
    std::unique_lock lock(server_.mu_);
    return !server_.stopped_.wait_for(lock, d, [this] { return server_.stopping_; });
  }

 private:
  httpsServer& server_;
  SSL* ssl_;
};

route reply(int status, std::string body) {
  return [status, body = std::move(body)](answerStream& out) {
    out.send(statusLine(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body);
  };
}

route redirectTo(std::string location, int status) {
  return [status, location = std::move(location)](answerStream& out) {
    out.send(statusLine(status) + "\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
}

route rawReply(std::string head, std::string body) {
  return [head = std::move(head), body = std::move(body)](answerStream& out) {
    out.send(head + "\r\n\r\n" + body);
  };
}

route trickle(std::string body, std::chrono::milliseconds gap) {
  return [body = std::move(body), gap](answerStream& out) {
    if (!out.send(statusLine(200) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")) return;
    for (char c : body)
      if (!out.pause(gap) || !out.send(std::string_view(&c, 1))) return;
  };
}

route silence() {
  return [](answerStream& out) { out.pause(std::chrono::hours(1)); };
}

route endless() {
  return [](answerStream& out) {
    if (!out.send(statusLine(200) + "\r\nConnection: close\r\n\r\n")) return;
    const std::string chunk(64 << 10, 'x');
    while (out.send(chunk)) {
    }
  };
}

route delayed(std::chrono::milliseconds d, route answer) {
  return [d, answer = std::move(answer)](answerStream& out) {
    if (out.pause(d)) answer(out);
  };
}

route fileReply(std::filesystem::path file) {
  return [file = std::move(file)](answerStream& out) {
    std::ifstream in(file, std::ios::binary);
    const auto size = std::filesystem::file_size(file);
    if (!out.send(statusLine(200) + "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n"))
      return;
    std::string chunk(256 << 10, '\0');
    while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0)
      if (!out.send(std::string_view(chunk.data(), size_t(in.gcount())))) return;
  };
}

httpsServer::httpsServer() {
  // A client that leaves mid-answer must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // Requests go to 127.0.0.1 only, never through a proxy from the environment.
  setenv("NO_PROXY", "*", 1);

  char dirTemplate[] = "/tmp/quillmere-https-XXXXXX";
  need(mkdtemp(dirTemplate) != nullptr, "mkdtemp");
  dir_ = dirTemplate;
  caFile_ = (dir_ / "ca.pem").string();

  keyPtr caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  keyPtr serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  need(caKey && serverKey, "EVP_EC_gen");
  certPtr ca = makeCertificate(caKey.get(), caKey.get(), nullptr, "Quillmere Test CA", true, {});
  std::string names;
  for (std::string_view host : {apiHost, downloadHost, objectsHost, assetsHost, strangerHost})
    names += (names.empty() ? "DNS:" : ",DNS:") + std::string(host);
  certPtr leaf = makeCertificate(serverKey.get(), caKey.get(), ca.get(), "Quillmere Test Server", false, names);

  FILE* pem = std::fopen(caFile_.c_str(), "w");
  need(pem && PEM_write_X509(pem, ca.get()) == 1, "CA file");
  std::fclose(pem);

  ctx_ = SSL_CTX_new(TLS_server_method());
  need(ctx_ && SSL_CTX_use_certificate(ctx_, leaf.get()) == 1 && SSL_CTX_use_PrivateKey(ctx_, serverKey.get()) == 1,
       "SSL_CTX");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  need(listenFd_ >= 0 && ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::listen(listenFd_, 64) == 0 && ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
       "listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

httpsServer::~httpsServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  // No new connection starts once the acceptor has ended.
  for (std::thread& t : connections_) t.join();
  SSL_CTX_free(ctx_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string httpsServer::url(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

releaseHosts httpsServer::hosts() const {
  // Appended, not ":" + number: GCC 12 at -O3 takes that for an overlapping
  // copy (a false -Werror=restrict).
  std::string port = ":";
  port += std::to_string(port_);
  releaseHosts h;
  h.apiBase = "https://" + std::string(apiHost) + port;
  h.downloadBase = "https://" + std::string(downloadHost) + port;
  for (std::string_view host : {downloadHost, objectsHost, assetsHost}) h.redirectHosts.push_back(std::string(host) + port);
  h.caFile = caFile_;
  // Pinned on the default port too, so that a request that should never be
  // made still stays on this machine.
  for (std::string_view host : {apiHost, downloadHost, objectsHost, assetsHost, strangerHost, uncertifiedHost}) {
    h.resolve.push_back(std::string(host) + port + ":127.0.0.1");
    h.resolve.push_back(std::string(host) + ":443:127.0.0.1");
  }
  return h;
}

void httpsServer::on(const std::string& path, route answer) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(answer);
}

std::vector<seenRequest> httpsServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void httpsServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    open_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void httpsServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < headRoom) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, size_t(n));
    }
    if (end != std::string::npos) {
      seenRequest seen;
      const size_t lineEnd = head.find("\r\n");
      const std::string line = head.substr(0, lineEnd);
      const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (sp1 != std::string::npos && sp2 > sp1) seen.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      for (size_t at = lineEnd + 2; at < end;) {
        const size_t next = head.find("\r\n", at);
        const std::string_view header(head.data() + at, next - at);
        if (const size_t colon = header.find(':'); colon != std::string_view::npos) {
          const std::string name = lower(header.substr(0, colon));
          const std::string value = trim(header.substr(colon + 1));
          if (name == "host") seen.host = value;
          if (name == "accept") seen.accept = value;
          if (name == "user-agent") seen.agent = value;
        }
        at = next + 2;
      }
      route answer = reply(404, "Not Found");
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        if (auto it = routes_.find(seen.target.substr(0, seen.target.find('?'))); it != routes_.end())
          answer = it->second;
      }
      connectionStream out(*this, ssl);
      answer(out);
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  {
    std::lock_guard lock(mu_);
    open_.erase(fd);
  }
  ::close(fd);
  ERR_clear_error();
}

}  // namespace quillmere::test_support
