// The test peer's options, parsed once from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.h"

namespace quillmere::peer {

struct options {
  std::string listen = "127.0.0.1";
  uint16_t port = peerPort;
  std::string code = "123456";
  int32_t side = 1;
  int32_t width = 1440;
  int32_t height = 900;
  bool useStdin = false;
  std::vector<std::string> script;
  int32_t countEvery = 0;
  bool noAlpn = false;
  bool tls12 = false;
  bool garbage = false;
  bool silentAccept = false;
  bool shortB = false;
  bool identityB = false;
  bool noncanonicalB = false;
  int lateTagMs = 0;
  bool wrongTag = false;
  int wrongTagByte = 0;  // the byte --wrong-tag spoils
  bool halfFrame = false;
  bool noHeartbeat = false;
  bool noRead = false;
  int32_t stallAfter = 0;  // frames read before the reading stops; 0: never
};

extern const char* const usage;

// The options of argv; none when one is unknown or its value is bad.
// --help prints the usage and ends the program.
std::optional<options> parseOptions(int argc, char** argv);

// A decimal or 0x-hexadecimal number that fits 32 bits, as options and
// commands write them.
bool parseInt(std::string_view s, int32_t& out);

}  // namespace quillmere::peer
