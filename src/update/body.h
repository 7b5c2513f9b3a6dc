// A response body as the update reads it: the transfer produces one, the
// release record's reader and the package check consume it.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"

namespace quillmere {

// A response body, read as it arrives. Destroying it closes the transfer.
class bodyStream {
 public:
  virtual ~bodyStream() = default;
  // Up to n bytes into `into`; 0 once the body has ended. Fails when the
  // transfer broke off or ran out of time.
  virtual result<size_t> read(char* into, size_t n) = 0;
};
using body = std::unique_ptr<bodyStream>;

}  // namespace quillmere
