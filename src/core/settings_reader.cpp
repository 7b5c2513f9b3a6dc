// The settings file's text as the program reads it: one JSON object whose
// members are taken by the file's own rules, whatever else the text holds.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "base/text.h"
#include "base/utf8.h"
#include "core/settings.h"
#include "pairing/exchange.h"

namespace quillmere {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Standard alphabet with padding; line breaks are skipped as Base64 readers do.
std::optional<std::string> unbase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n", &n,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

bool isNumberChar(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// End of the JSON number grammar matched at s[i], or i when none matches.
size_t numberEnd(std::string_view s, size_t i) {
  const size_t start = i;
  const auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') ++i;
  else if (!digits()) return start;
  if (i + 1 < s.size() && s[i] == '.' && isDigit(s[i + 1])) {
    ++i;
    digits();
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t k = i + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && isDigit(s[k])) {
      i = k;
      digits();
    }
  }
  return i;
}

bool fitsInt64(std::string_view token) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  return ec == std::errc{} && end == token.data() + token.size();
}

// Readies the file's text for the JSON reader without changing what it
// means: invalid UTF-8 becomes U+FFFD (so a stray byte in a string costs only
// that string), and a number no field can hold (a fraction, an exponent, a
// value beyond 64 bits) becomes 0.0, so that its member is skipped as
// wrong-typed instead of failing the whole file on a range error.
std::string prepare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (uint8_t(c) >= 0x80) {
      const size_t n = utf8Length(text, i);
      out += n ? text.substr(i, n) : replacementChar;
      i += n ? n : 1;
      escaped = false;
      continue;
    }
    if (inString) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '-' || isDigit(c)) {
      // A token run into further number characters is malformed either way;
      // it is passed on untouched for the reader to refuse.
      const size_t end = numberEnd(text, i);
      size_t run = i;
      while (run < text.size() && isNumberChar(text[run])) ++run;
      const auto token = text.substr(i, run - i);
      out += end == run && !fitsInt64(token) ? std::string_view("0.0") : token;
      i = run;
      continue;
    }
    if (c == '"') inString = true;
    out += c;
    ++i;
  }
  return out;
}

enum class field : size_t { fieldLayout, fieldHost, fieldSecret, fieldSwap, fieldPointerSpeed, fieldCount, fieldNone = fieldCount };
using enum field;
constexpr std::array<std::string_view, size_t(fieldCount)> fieldNames = {"Layout", "Host", "Secret", "Swap", "PointerSpeed"};

// Takes the top-level members of one object into a Config. A member counts
// only when its value has the field's type (null and anything else are
// skipped). An exact-case name outranks a name matched without case; among
// members of equal rank the last one wins.
class configReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Config cfg;
  std::string secret;  // the member's text, before unprotection
  bool isObject = false;

  bool null() override { return true; }
  bool boolean(bool v) override {
    if (take(fieldSwap)) cfg.Swap = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    integer(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= number_unsigned_t(INT64_MAX)) integer(int64_t(v));
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& v) override {
    if (take(fieldHost)) cfg.Host = v;
    else if (take(fieldSecret)) secret = v;
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) isObject = true;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    field_ = fieldNone;
    for (size_t f = 0; f < size_t(fieldCount); ++f) {
      if (name == fieldNames[f]) {
        field_ = field(f);
        rank_ = 2;
        break;
      }
      if (equalsFolded(name, fieldNames[f])) {
        field_ = field(f);
        rank_ = 1;
      }
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool take(field f) {
    if (depth_ != 1 || field_ != f || rank_ < best_[size_t(f)]) return false;
    best_[size_t(f)] = rank_;
    return true;
  }
  void integer(int64_t v) {
    if (take(fieldLayout)) cfg.Layout = v;
    else if (take(fieldPointerSpeed)) cfg.PointerSpeed = v;
  }

  int depth_ = 0;
  field field_ = fieldNone;
  int rank_ = 0;
  std::array<int, size_t(fieldCount)> best_{};
};
}  // namespace

std::optional<Config> decodeConfig(std::string_view text, protector& p) {
  // No JSON text holds a raw zero byte, and the reader would take one for
  // the end of the text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  configReader reader;
  if (!nlohmann::json::sax_parse(prepare(text), &reader) || !reader.isObject) return std::nullopt;
  Config cfg = std::move(reader.cfg);
  if (valid(reader.secret)) {
    cfg.Secret = reader.secret;  // written by hand
  } else if (!reader.secret.empty()) {
    if (const auto sealed = unbase64(reader.secret))
      if (auto plain = p.unprotect(*sealed)) cfg.Secret = std::move(*plain);
  }
  return cfg;
}

}  // namespace quillmere
