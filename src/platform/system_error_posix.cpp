#include "platform/system_error.h"

namespace quillmere {

// strerror's text: the C library is the system's voice here.
std::string systemMessage(const std::error_code& ec) { return ec.message(); }

}  // namespace quillmere
