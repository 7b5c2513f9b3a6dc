// The static libraries as the Windows program gets them: libcurl over
// OpenSSL trusts exactly the Windows root store when asked to
// (CURLSSLOPT_NATIVE_CA), since it carries no certificate bundle of its own.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <future>
#include <optional>
#include <string>

namespace {

// Trusting a test root on a real Windows machine is not for a test to do.
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

EVP_PKEY* newKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// A certificate for `subject` with `key`, signed by `issuerKey` as `issuer`
// (itself when null), with the given extensions.
X509* certify(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
              std::initializer_list<std::pair<int, const char*>> extensions) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), long(GetTickCount() & 0x7FFFFFFF));
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_set_issuer_name(c, X509_get_subject_name(issuer ? issuer : c));
  X509_set_pubkey(c, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(c, issuerKey, EVP_sha256());
  return c;
}

// A throwaway CA and a server certificate for 127.0.0.1 signed by it.
struct pki {
  EVP_PKEY* caKey = newKey();
  X509* ca = certify("Quillmere test root", caKey, nullptr, caKey,
                     {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign"},
                      {NID_ext_key_usage, "serverAuth"}});
  EVP_PKEY* serverKey = newKey();
  X509* server = certify("127.0.0.1", serverKey, ca, caKey,
                         {{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_ext_key_usage, "serverAuth"}});
  ~pki() {
    X509_free(server);
    EVP_PKEY_free(serverKey);
    X509_free(ca);
    EVP_PKEY_free(caKey);
  }
};

// The CA in the current user's root store while this lives.
class trustedRoot {
 public:
  explicit trustedRoot(X509* ca) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(ca, &der);
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    // Committed at once, so that a store opened next sees it.
    if (store_ && n > 0 &&
        CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der, DWORD(n),
                                         CERT_STORE_ADD_REPLACE_EXISTING, &cert_))
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    OPENSSL_free(der);
  }
  ~trustedRoot() {
    if (cert_) {
      CertDeleteCertificateFromStore(cert_);  // frees the context too
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    if (store_) CertCloseStore(store_, 0);
  }
  bool added() const { return cert_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

// Answers one HTTPS request with "ok" on 127.0.0.1.
class httpsOnce {
 public:
  explicit httpsOnce(const pki& p) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, p.server);
    SSL_CTX_use_PrivateKey(ctx_, p.serverKey);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    done_ = std::async(std::launch::async, [this] { serve(); });
  }
  ~httpsOnce() {
    closesocket(listener_);  // ends an accept still waiting
    done_.wait();
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    const SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, int(s));
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[1024];
      int n;
      while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
        request.append(buf, size_t(n));
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl, answer.data(), int(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    closesocket(s);
  }

  SSL_CTX* ctx_;
  SOCKET listener_;
  uint16_t port_ = 0;
  std::future<void> done_;
};

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct fetchCase {
  const char* name;
  bool nativeCa;
  bool caInRootStore;
  CURLcode want;
};

class nativeCa : public ::testing::TestWithParam<fetchCase> {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
};

TEST_P(nativeCa, TrustsTheWindowsRootStoreOnlyWhenAsked) {
  if (!underWine()) GTEST_SKIP() << "would make this machine trust a test root";
  const fetchCase& c = GetParam();
  pki p;
  std::optional<trustedRoot> root;
  if (c.caInRootStore) {
    root.emplace(p.ca);
    ASSERT_TRUE(root->added());
  }
  httpsOnce server(p);

  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, server.url().c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  if (c.nativeCa) curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
  const CURLcode r = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  EXPECT_EQ(r, c.want) << curl_easy_strerror(r);
  if (c.want == CURLE_OK) {
    EXPECT_EQ(body, "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, nativeCa,
    ::testing::Values(fetchCase{"rootInStore", true, true, CURLE_OK},
                      fetchCase{"rootNotInStore", true, false, CURLE_PEER_FAILED_VERIFICATION},
                      fetchCase{"storeNotAsked", false, true, CURLE_PEER_FAILED_VERIFICATION}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
