// The system's own words for an error, in the user's language, and the
// error a failed system call left.
#pragma once

#include <string>
#include <system_error>

namespace quillmere {

// The system's wording of `ec` in UTF-8: for an error code of the system
// (errno here, GetLastError and Winsock codes on Windows) the system's own
// message; for any other category the category's message.
std::string systemMessage(const std::error_code& ec);
// The calling thread's last system error (errno here, GetLastError on
// Windows) as an error code, read at once after the call that failed.
std::error_code lastSystemError();

}  // namespace quillmere
