// The test peer's side of the pairing: a TLS 1.3 server with a certificate
// made at start, the responder's half of the exchange and the confirmation,
// and the misbehaviours the tests ask for at each step.
#include "pairing.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "link.h"
#include "pairing/exchange.h"
#include "pairing/responder.h"
#include "stream.h"

namespace quillmere::peer {
namespace {

// A plain-text answer where the TLS server hello should be.
constexpr std::string_view garbage = "HTTP/1.1 400 Bad Request\r\n\r\n";

}  // namespace

// Builds the key, then a certificate signed with it, then the context that uses both; the protocol
// limits come last.
SSL_CTX* makeContext(const options& opt) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (key == nullptr || cert == nullptr || ctx == nullptr) return nullptr;
  // The field counts from zero: 2 stands for X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quillmere-peer"), -1, -1, 0);
  // Issuer and subject are the same name, so the certificate is self-signed. Every field has to be
  // set before X509_sign, whose signature covers them.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  const bool ok = X509_sign(cert, key, nullptr) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references by now; these calls drop only the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return nullptr;
  // Equal lower and upper limits leave exactly one version to negotiate.
  const int version = opt.tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (!opt.noAlpn) {
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void*) {
          const std::string_view want = pairingAlpn;
          // The list is a length byte before each name: for 2 "h2" 8 "http/1.1", i goes 0, 3, 12.
          for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
            const std::string_view offered(reinterpret_cast<const char*>(in + i + 1),
                                           std::min<unsigned>(in[i], inlen - i - 1));
            if (offered == want) {
              *out = in + i + 1;
              *outlen = in[i];
              return SSL_TLSEXT_ERR_OK;
            }
          }
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        nullptr);
  }
  return ctx;
}

// The steps run in protocol order, and a failing one prints its line and returns. The socket stays
// open for the caller to close.
void serve(SSL_CTX* ctx, int fd, const options& opt, commandInput& in, numberedStream& stream) {
  connection c{fd, nullptr, in};
  say("accepted");
  if (opt.silentAccept) return c.awaitHangUp();
  if (opt.garbage) {
    [[maybe_unused]] const ssize_t n = ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    return c.awaitHangUp();
  }
  // Frees the TLS state on every return below; SSL_set_fd does not hand over ownership of fd.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_accept_state(ssl.get());
  c.ssl = ssl.get();
  std::string err;
  if (!c.drive(clock_::now() + stepLimit, [&] { return SSL_accept(ssl.get()); }, err))
    return say("failed " + err);

  // Both ends of one TLS session derive the same bytes here, which ties the pairing to this
  // session.
  key32 exporter;
  const std::string_view label = pairingExporter;
  if (SSL_export_keying_material(ssl.get(), exporter.data(), exporter.size(), label.data(),
                                 label.size(), nullptr, 0, 0) != 1)
    return say("failed " + sslText());
  messageA a;
  if (!c.readExact(a.data(), a.size(), err)) return say("failed " + err);
  auto answer = answerPairing(opt.code, exporter, a);
  if (!answer) return say(isPairingFailed(answer.error()) ? "rejected message-a" : "failed " + answer.error().text);

  // A copy, so that spoiling it leaves the answer and its key as they were.
  key32 b = answer->messageB;
  if (opt.identityB) b.fill(0);
  if (opt.noncanonicalB) b.fill(0xFF);
  if (!c.writeAll(b.data(), opt.shortB ? b.size() - 1 : b.size(), err))
    return say("failed " + err);
  if (opt.shortB) return;
  if (opt.identityB || opt.noncanonicalB) return c.awaitHangUp();

  key32 tag;
  if (!c.readExact(tag.data(), tag.size(), err)) return say("failed " + err);
  const auto expected = confirmationTag(answer->key, exporter, initiatorLabel);
  // The other side's tag must match before this side sends its own; the comparison takes the same
  // time wherever the bytes differ.
  if (!expected || CRYPTO_memcmp(tag.data(), expected->data(), tag.size()) != 0)
    return say("rejected tag");
  if (opt.lateTagMs > 0) in.sleep(opt.lateTagMs);
  auto mine = confirmationTag(answer->key, exporter, responderLabel);
  if (!mine) return say("failed " + mine.error().text);
  // Flips the lowest bit of one byte, 0x5A to 0x5B for example, which guarantees a mismatch.
  if (opt.wrongTag) (*mine)[size_t(opt.wrongTagByte)] ^= 1;
  if (!c.writeAll(mine->data(), mine->size(), err)) return say("failed " + err);
  if (opt.wrongTag) return c.awaitHangUp();
  say("paired");
  runLink(c, opt, stream);
}

}  // namespace quillmere::peer
