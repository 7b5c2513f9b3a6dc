// Errors as values beside results, and the clock every deadline is read from.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace quillmere {

// An error carries the sentence shown to the user; `tag` gives identity to
// the few errors that callers must recognise without reading the text.
struct errorTag {};
struct error {
  std::string text;
  const errorTag* tag = nullptr;
};
template <class T = void>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(std::string text) {
  return std::unexpected(error{std::move(text)});
}

using timePoint = std::chrono::steady_clock::time_point;
using clockFn = std::function<timePoint()>;

}  // namespace quillmere
