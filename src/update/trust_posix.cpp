#include "update/trust.h"

namespace quillmere {

// OpenSSL finds the system's bundle by itself.
long systemTrustOptions() { return 0; }

}  // namespace quillmere
