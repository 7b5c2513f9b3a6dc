// The static libraries as the Windows program gets them: libcurl over
// OpenSSL trusts exactly the Windows root store when asked to
// (CURLSSLOPT_NATIVE_CA), since it carries no certificate bundle of its own.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>

#include "support/windows/https_fixture.h"

namespace {

using quillmere::test_support::certify;
using quillmere::test_support::httpsBodyServer;
using quillmere::test_support::newKey;

// Trusting a test root on a real Windows machine is not for a test to do.
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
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

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct fetchCase {
  const char* name;
  bool NativeCa;
  bool caInRootStore;
  CURLcode want;
};

class NativeCa : public testing::TestWithParam<fetchCase> {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

TEST_P(NativeCa, TrustsTheWindowsRootStoreOnlyWhenAsked) {
  if (!underWine()) GTEST_SKIP() << "would make this machine trust a test root";
  const fetchCase& c = GetParam();
  pki p;
  std::optional<trustedRoot> root;
  if (c.caInRootStore) {
    root.emplace(p.ca);
    ASSERT_TRUE(root->added());
  }
  httpsBodyServer server(p.server, p.serverKey, "ok");

  CURL* easy = curl_easy_init();
  std::string body;
  const std::string url = server.base() + "/";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  if (c.NativeCa) curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
  const CURLcode r = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  EXPECT_EQ(r, c.want) << curl_easy_strerror(r);
  if (c.want == CURLE_OK) {
    EXPECT_EQ(body, "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, NativeCa,
    testing::Values(fetchCase{"rootInStore", true, true, CURLE_OK},
                      fetchCase{"rootNotInStore", true, false, CURLE_PEER_FAILED_VERIFICATION},
                      fetchCase{"storeNotAsked", false, true, CURLE_PEER_FAILED_VERIFICATION}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
