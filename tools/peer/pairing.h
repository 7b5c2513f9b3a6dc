// The test peer's side of the pairing: the TLS server and the responder's
// half of the exchange, each spoilt on request in the ways the options name.
#pragma once

#include <openssl/ssl.h>

#include "input.h"
#include "link.h"
#include "options.h"

namespace quillmere::peer {

// The TLS server's context with a certificate made here; nullptr when
// OpenSSL refuses.
SSL_CTX* makeContext(const options& opt);

// Everything on one accepted connection: TLS, the exchange and the
// confirmation with the misbehaviour asked for, then the link. Returns when
// the connection is to be closed.
void serve(SSL_CTX* ctx, int fd, const options& opt, commandInput& in, numberedStream& stream);

}  // namespace quillmere::peer
