// The test peer's options: the usage text and the one parse of argv.
#include "options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "edge/edge.h"

namespace quillmere::peer {

// Turns the command line into one options value in a single pass from left to right. Switches that
// stand alone are tried first; whatever is left must have a value after it, which is consumed
// before the name is looked at. Name and range are tested in the same condition, so an unknown
// name and a bad value end in the same refusal. parseInt reads the numbers here and in the link's
// command lines.
const char* const usage = R"(usage: quillmere-peer [options]
The Mac's side of the link: listens, pairs as the responder, then sends a
heartbeat every 350 ms and prints what arrives. Serves one connection after
another.

  --listen ADDR        IPv4 address to listen on (127.0.0.1)
  --port N             port (47829); 0 picks a free one
  --code CODE          pairing code (123456)
  --side N             side code in the heartbeats (1)
  --screen WxH         screen size in the heartbeats (1440x900)
  --stdin              read commands from standard input; its end stops the peer
  --script FILE        commands run on every link before those from standard input
  --count N            print a line per N frames received instead of one per frame

Commands, one per line, run once a link is paired:
  KIND A B             send a frame; KIND by name (kindKey) or number
  sleep MS             wait before the next command
  raw HEX              send these bytes as they are (a piece of a frame, say)
  stall MS             send and read nothing, heartbeats included, for MS
  stream MS            from now on, on this link and the next ones: take
                       control, then every MS one numbered group (n from 0 on,
                       never restarted): kindKey 65+n%26 1, kindButton n%3 1,
                       kindMove n 0, kindButton n%3 0, kindKey 65+n%26 0;
                       stream 0 stops it and prints "streamed N"
  close                end the link (plain TCP close)

Misbehaviour:
  --no-alpn            negotiate no application protocol
  --tls12              offer TLS 1.2 only
  --garbage            answer the TLS hello with bytes that are not TLS
  --silent-accept      accept the TCP connection and say nothing
  --short-b            answer message A with 31 bytes, then close
  --identity-b         answer with the identity element (32 zero bytes)
  --noncanonical-b     answer with a non-canonical encoding (32 bytes 0xFF)
  --late-tag MS        wait MS milliseconds before sending the tag
  --wrong-tag          send a wrong tag
  --wrong-tag-byte N   send a tag that is wrong in byte N (0..31) alone
  --half-frame         once paired, send 4 bytes of a frame and close
  --no-heartbeat       send no heartbeats
  --no-read            once paired, read nothing
  --stall-after N      once N frames have arrived, read nothing more

Output, one line each, flushed:
  listening PORT       ready for connections
  accepted             a TCP connection came in
  paired               the confirmation succeeded; the link starts
  KINDNAME A B MS      a frame arrived, MS milliseconds after the link started
  counted N MS         with --count: N frames have arrived on this link, the last
                       MS milliseconds after it started
  stalled MS           with --stall-after: reading stopped, MS milliseconds after
                       the link started
  streamed N           the stream stopped after N groups
  rejected WHAT        the exchange was refused (message-a, tag)
  unexpected N         N bytes arrived where the other side should stay silent
  failed TEXT          the connection failed before the link started
  bad command TEXT     a command line was not understood
  closed               the connection ended
)";

// The text is read into 64 bits and then folded into 32, so signed and unsigned notation both fit:
// from -2147483648 up to 4294967295. A refusal leaves out as it was.
bool parseInt(std::string_view s, int32_t& out) {
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  int64_t v = 0;
  // from_chars skips no blanks and stops at the first character that is no digit. Comparing end
  // with the end of the text refuses 12x; an empty text fails through ec.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc{} || end != s.data() + s.size() || v < INT32_MIN || v > UINT32_MAX)
    return false;
  // 4294967295, or 0xFFFFFFFF, comes out as -1, while -5 stays -5.
  out = int32_t(uint32_t(v));
  return true;
}

// A repeated option overrides the earlier one, except --script, whose lines add up. A refusal
// returns no options at all, never a partly filled set.
std::optional<options> parseOptions(int argc, char** argv) {
  options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    const std::string_view v = hasValue ? argv[i + 1] : "";
    int32_t n = 0;
    // Returns whether the name matched, so the chain of || below stops at the first match and sets
    // that field alone.
    auto flag = [&](std::string_view name, bool& field) {
      if (a != name) return false;
      field = true;
      return true;
    };
    // Acts when the pass reaches it: a bad argument further left is refused first, and right after
    // --code it is taken as the code.
    if (a == "--help") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (flag("--stdin", opt.useStdin) || flag("--no-alpn", opt.noAlpn) ||
        flag("--tls12", opt.tls12) || flag("--garbage", opt.garbage) ||
        flag("--silent-accept", opt.silentAccept) || flag("--short-b", opt.shortB) ||
        flag("--identity-b", opt.identityB) || flag("--noncanonical-b", opt.noncanonicalB) ||
        flag("--wrong-tag", opt.wrongTag) || flag("--half-frame", opt.halfFrame) ||
        flag("--no-heartbeat", opt.noHeartbeat) || flag("--no-read", opt.noRead))
      continue;
    // An unknown word in last place is refused here too.
    if (!hasValue) return std::nullopt;
    ++i;
    if (a == "--listen") {
      opt.listen = v;
    } else if (a == "--code") {
      opt.code = v;
    } else if (a == "--port" && parseInt(v, n) && n >= 0 && n <= 65535) {
      // The range is tested before narrowing; 65536 would otherwise become 0, which asks for a
      // free port.
      opt.port = uint16_t(n);
    } else if (a == "--side" && parseInt(v, n) && n >= -2 && n <= 3) {
      opt.side = n;
    } else if (a == "--count" && parseInt(v, n) && n > 0) {
      opt.countEvery = n;
    } else if (a == "--wrong-tag-byte" && parseInt(v, n) && n >= 0 && n < 32) {
      // Naming the byte switches the wrong tag on by itself, and the limit of 31 keeps the index
      // inside the tag.
      opt.wrongTag = true;
      opt.wrongTagByte = n;
    } else if (a == "--stall-after" && parseInt(v, n) && n > 0) {
      opt.stallAfter = n;
    } else if (a == "--late-tag" && parseInt(v, n) && n >= 0) {
      opt.lateTagMs = n;
    } else if (a == "--screen") {
      // 1440x900 splits into 1440 and 900. Both stay in locals until the pair is accepted as a
      // screen.
      const size_t x = v.find('x');
      int32_t w = 0, h = 0;
      if (x == std::string_view::npos || !parseInt(v.substr(0, x), w) ||
          !parseInt(v.substr(x + 1), h) || !screen{w, h}.valid())
        return std::nullopt;
      opt.width = w;
      opt.height = h;
    } else if (a == "--script") {
      std::ifstream f{std::string(v)};
      if (!f) return std::nullopt;
      // The whole file is read now, so later edits to it do not reach a running peer.
      for (std::string line; std::getline(f, line);) opt.script.push_back(line);
    } else {
      return std::nullopt;
    }
  }
  return opt;
}

}  // namespace quillmere::peer
