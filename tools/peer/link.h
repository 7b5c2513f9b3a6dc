// The test peer's paired link: heartbeats, command lines, received frames
// printed or counted.
#pragma once

#include <chrono>
#include <cstdint>

#include "options.h"
#include "stream.h"

namespace quillmere::peer {

// The numbered input of the `stream` command, which outlives the links.
struct numberedStream {
  std::chrono::milliseconds period{0};  // 0: not streaming
  int32_t groups = 0;                   // sent so far
};

// Runs the link on a paired connection until either side ends it.
void runLink(connection& c, const options& opt, numberedStream& stream);

}  // namespace quillmere::peer
