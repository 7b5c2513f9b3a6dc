// The responder half of the pairing exchange, the peer's side: the test
// peer and the tests play it; the program never does.
#pragma once

#include <string_view>

#include "base/error.h"
#include "pairing/exchange.h"

namespace quillmere {

// From message A, message B and the key; a pairing failure when message A does not
// decode or the shared element is the identity.
struct pairingAnswer {
  key32 messageB;
  key32 key;
};
result<pairingAnswer> answerPairing(std::string_view code, const key32& exporter,
                                    const messageA& a);

}  // namespace quillmere
