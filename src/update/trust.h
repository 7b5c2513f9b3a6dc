// Which certificates an update transfer trusts when no test bundle is named.
#pragma once

namespace quillmere {

// The CURLOPT_SSL_OPTIONS bits that make libcurl trust the system's own
// certificate store: OpenSSL's default paths here, Windows' store there.
long systemTrustOptions();

}  // namespace quillmere
