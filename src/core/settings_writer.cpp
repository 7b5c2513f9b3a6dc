// The settings file's text as the program writes it: a fixed member order,
// zero-valued optional members left out, strings escaped as the file has
// always held them.
#include <sodium.h>

#include <cstdint>

#include "base/utf8.h"
#include "core/settings.h"

namespace quillmere {
namespace {

// A JSON string as the settings file has always held it: HTML-sensitive
// characters and the two JavaScript line breaks escaped, and each byte of
// invalid UTF-8 written as \ufffd.
void putString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = uint8_t(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const auto seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") out += "\\u2028";
    else if (seq == "\xE2\x80\xA9") out += "\\u2029";
    else out += seq;
    i += n;
  }
  out += '"';
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}
}  // namespace

result<std::string> encodeConfig(const Config& cfg, protector& p) {
  std::string secret;
  if (!cfg.Secret.empty()) {
    auto sealed = p.protect(cfg.Secret);
    if (!sealed) return std::unexpected(sealed.error());
    secret = base64(*sealed);
  }
  std::string out = "{";
  if (cfg.Layout != 0) out += "\"Layout\":" + std::to_string(cfg.Layout) + ',';
  out += "\"Host\":";
  putString(out, cfg.Host);
  out += ",\"Secret\":";
  putString(out, secret);
  out += cfg.Swap ? ",\"Swap\":true" : ",\"Swap\":false";
  if (cfg.PointerSpeed != 0) out += ",\"PointerSpeed\":" + std::to_string(cfg.PointerSpeed);
  out += '}';
  return out;
}

}  // namespace quillmere
