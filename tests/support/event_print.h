// Readable events in test failures: kindKey(65, 1).
#pragma once

#include <ostream>

#include "base/event.h"

namespace quillmere {

inline void PrintTo(const Event& ev, std::ostream* os) {
  *os << kindName(ev.Kind) << "(" << ev.A << ", " << ev.B << ")";
}

}  // namespace quillmere
