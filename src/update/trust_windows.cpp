#include "update/trust.h"

#include <curl/curl.h>

namespace quillmere {

// OpenSSL knows no store on Windows; libcurl hands it the system's.
long systemTrustOptions() { return long(CURLSSLOPT_NATIVE_CA); }

}  // namespace quillmere
