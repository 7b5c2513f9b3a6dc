// The test peer's paired link: heartbeats, command lines, received frames
// printed or counted.
#pragma once

#include "options.h"
#include "stream.h"

namespace quillmere::peer {

// Runs the link on a paired connection until either side ends it.
void runLink(connection& c, const options& opt);

}  // namespace quillmere::peer
