// The system's own words for an error, in the user's language, the error a
// failed system call left, and the error a failed step reports.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace quillmere {

// The system's wording of `ec` in UTF-8: for an error code of the system
// (errno here, GetLastError and Winsock codes on Windows) the system's own
// message; for any other category the category's message.
std::string systemMessage(const std::error_code& ec);
// The calling thread's last system error (errno here, GetLastError on
// Windows) as an error code, read at once after the call that failed.
std::error_code lastSystemError();

// The error of a failed system step: the words that name the step (what was
// done and to what, as in "rename <from> <to>"), one space apart, then ": "
// and the system's wording of `ec`; with no words, that wording alone.
std::unexpected<error> systemFailure(const std::error_code& ec, std::initializer_list<std::string_view> step = {});

}  // namespace quillmere
