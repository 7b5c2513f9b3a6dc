#include "platform/system_error.h"

#include <cerrno>

namespace quillmere {

// strerror's text: the C library is the system's voice here.
std::string systemMessage(const std::error_code& ec) { return ec.message(); }

std::error_code lastSystemError() { return std::error_code(errno, std::generic_category()); }

}  // namespace quillmere
