// The settings file's reader and writer. Whatever the reader takes from any
// text is written in the file's form, byte for byte as the format's rules
// (written out again here) give it, and read back unchanged. The first input
// byte picks what the rest is:
//   0: a list of members that the harness writes as an object, in any letter
//      case, of the right type or not, more than once, nested; what the
//      reader takes must follow the member rule (an exact-case name outranks
//      one matched without case, among equals the last one counts, a value
//      of the wrong type or null counts for nothing);
//   1: a record with any bytes in its texts, for the writer alone;
//   anything else: the file's text as it is.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "pairing/exchange.h"
#include "script.h"
#include "support/fake_protector.h"

namespace {

using namespace quillmere;

// The length of the well-formed UTF-8 sequence at s[i], 0 when none: the
// Unicode standard's table of well-formed byte sequences.
size_t sequenceAt(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return i + k < s.size() ? unsigned(uint8_t(s[i + k])) : 0u; };
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned c = at(0);
  if (c <= 0x7F) return 1;
  if (in(c, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (in(c, 0xE0, 0xEF)) return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (in(c, 0xF0, 0xF4)) return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// A text as the file holds it: ", \ and the three short escapes; other
// control characters and < > & as \u00xx in lower-case hex; U+2028 and
// U+2029 escaped; each byte that is not part of well-formed UTF-8 as \ufffd.
std::string fileString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequenceAt(s, i);
    const std::string_view seq = s.substr(i, n ? n : 1);
    i += seq.size();
    const unsigned char c = uint8_t(seq[0]);
    if (n == 0) out += "\\ufffd";
    else if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == '<' || c == '>' || c == '&') out += "\\u00" + std::string{"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
    else if (seq == "\u2028") out += "\\u2028";
    else if (seq == "\u2029") out += "\\u2029";
    else out += seq;
  }
  return out + "\"";
}

// The text the reader gives back for a written one: each stray byte as U+FFFD.
std::string repaired(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequenceAt(s, i);
    out += n ? s.substr(i, n) : std::string_view("\uFFFD");
    i += n ? n : 1;
  }
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += digits[v >> 18];
    out += digits[v >> 12 & 63];
    out += i + 1 < in.size() ? digits[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? digits[v & 63] : '=';
  }
  return out;
}

// The file's form of a record: members in field order, the two numbers left
// out when zero, the code sealed (here "sealed:" and the code) in Base64.
std::string fileText(const Config& cfg) {
  std::string out = "{";
  if (cfg.Layout != 0) out += "\"Layout\":" + std::to_string(cfg.Layout) + ",";
  out += "\"Host\":" + fileString(cfg.Host);
  out += ",\"Secret\":\"" + (cfg.Secret.empty() ? "" : base64("sealed:" + cfg.Secret)) + "\"";
  out += cfg.Swap ? ",\"Swap\":true" : ",\"Swap\":false";
  if (cfg.PointerSpeed != 0) out += ",\"PointerSpeed\":" + std::to_string(cfg.PointerSpeed);
  return out + "}";
}

// Writes `cfg`, checks the bytes, and reads them back as `back`.
void checkWritten(const Config& cfg, const Config& back, test_support::fakeProtector& fake) {
  const result<std::string> text = encodeConfig(cfg, fake);
  if (!text || *text != fileText(cfg)) std::abort();
  if (decodeConfig(*text, fake) != back) std::abort();
}

// Members written by the harness, and the record the member rule gives.
struct members {
  std::string text;
  Config meant;
};

members generate(script& in) {
  enum { layout, host, secret, swap, speed, fields };
  static constexpr std::string_view names[] = {"Layout", "Host", "Secret", "Swap", "PointerSpeed"};
  const std::string sealed = base64("sealed:135790");
  members m;
  int best[fields] = {};  // the rank of the member each field holds: 2 exact, 1 folded
  std::string secretText;
  std::string body;
  while (in.more()) {
    const uint8_t what = in.byte(), value = in.byte();
    const int f = what % 8;
    std::string name(names[f % fields]);
    int rank = 2;
    if (what & 0x08) {  // another letter case
      for (char& c : name) c = char(what & 0x10 ? std::toupper(c) : std::tolower(c));
      rank = name == names[f % fields] ? 2 : 1;
    }
    // A top-level member of the right type takes its field unless one of a
    // higher rank has.
    const auto counts = [&] {
      if (f >= fields || best[f] > rank) return false;
      best[f] = rank;
      return true;
    };
    std::string v;
    const bool rightType = (value & 3) != 0;
    if ((value & 3) == 3 && (value & 4)) {
      v = "null";
    } else if (!rightType) {
      v = f % fields == host || f % fields == secret ? "7" : "\"7\"";
      if (value & 4) v = f % fields == layout || f % fields == speed ? "1e3" : "[]";
    } else {
      switch (f % fields) {
        case layout:
        case speed: {
          const int64_t n = value & 0x80 ? in.number() : int64_t(value >> 3) - 8;
          v = std::to_string(n);
          if (counts()) (f == layout ? m.meant.Layout : m.meant.PointerSpeed) = n;
          break;
        }
        case host: {
          const std::string h = "192.168.1." + std::to_string(value);
          v = "\"" + h + "\"";
          if (counts()) m.meant.Host = h;
          break;
        }
        case secret: {
          static const std::string codes[] = {"482916", "", "12345", "abc", "0000000"};
          const std::string s = value >> 2 & 1 ? sealed : codes[(value >> 3) % 5];
          v = "\"" + s + "\"";
          if (counts()) secretText = s;
          break;
        }
        case swap:
          v = value & 4 ? "true" : "false";
          if (counts()) m.meant.Swap = value & 4;
          break;
      }
    }
    // Past the five fields: the same names one level down, or an unknown one.
    if (f == 5) body += ",\"settings\":{\"" + name + "\":" + v + "}";
    else if (f == 6) body += ",\"" + name + "s\":" + v;
    else if (f == 7) body += ",\"list\":[{\"" + name + "\":" + v + "}]";
    else body += ",\"" + name + "\":" + v;
  }
  m.meant.Secret = valid(secretText) ? secretText : secretText == sealed ? "135790" : "";
  m.text = "{" + (body.empty() ? "" : body.substr(1)) + "}";
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  test_support::fakeProtector fake;
  if (size > 0 && data[0] == 0) {
    script in(data + 1, size - 1);
    const members m = generate(in);
    if (decodeConfig(m.text, fake) != m.meant) std::abort();
    checkWritten(m.meant, m.meant, fake);
    return 0;
  }
  if (size > 0 && data[0] == 1) {
    script in(data + 1, size - 1);
    Config cfg;
    cfg.Layout = in.byte() & 1 ? in.number() : 0;
    cfg.PointerSpeed = in.byte() & 1 ? in.number() : 0;
    cfg.Swap = in.byte() & 1;
    const size_t split = in.byte();
    std::string texts;
    while (in.more()) texts += char(in.byte());
    cfg.Host = texts.substr(0, std::min(split, texts.size()));
    cfg.Secret = texts.substr(cfg.Host.size());
    Config back = cfg;
    back.Host = repaired(cfg.Host);
    checkWritten(cfg, back, fake);
    return 0;
  }
  const std::optional<Config> read = decodeConfig(std::string_view(reinterpret_cast<const char*>(data), size), fake);
  if (read) checkWritten(*read, *read, fake);
  return 0;
}
