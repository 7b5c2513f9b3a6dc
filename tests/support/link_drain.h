// What the link's writer would take, taken off the link at once.
#pragma once

#include <vector>

#include "base/event.h"
#include "core/link.h"

namespace quillmere::test_support {

// Everything queued on the link, in order. A raised done hides what is left.
inline std::vector<Event> drain(link& l) {
  std::vector<Event> out;
  for (Event ev; l.wait(timePoint{}, ev) == link::wake::event;) out.push_back(ev);
  return out;
}

}  // namespace quillmere::test_support
