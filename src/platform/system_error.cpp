#include "platform/system_error.h"

#include <utility>

namespace quillmere {

std::unexpected<error> systemFailure(const std::error_code& ec, std::initializer_list<std::string_view> step) {
  std::string text;
  const char* gap = "";
  for (std::string_view word : step) {
    text += gap;
    text += word;
    gap = " ";
  }
  if (step.size() != 0) text += ": ";
  text += systemMessage(ec);
  return fail(std::move(text));
}

}  // namespace quillmere
