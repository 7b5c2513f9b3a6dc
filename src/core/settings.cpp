#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "core/settings.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillmere {

namespace fs = std::filesystem;

namespace {

// ---- Address literals --------------------------------------------------------

using ipv4 = std::array<uint8_t, 4>;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal: four parts of 0..255, no leading zeros, nothing else.
std::optional<ipv4> parseDotted(std::string_view s) {
  ipv4 out{};
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 3 && isDigit(s[n])) v = v * 10 + (s[n++] - '0');
    if (n == 0 || (n > 1 && s[0] == '0') || v > 255) return std::nullopt;
    out[part] = uint8_t(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// RFC 4291 text form: up to eight hex words of at most four digits, one "::"
// standing for at least one zero word, and an optional dotted tail in place
// of the last two words. No zone, no brackets.
std::optional<std::array<uint8_t, 16>> parseV6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && i < 16) {
    size_t n = 0;
    unsigned word = 0;
    while (n < s.size() && hexValue(s[n]) >= 0) {
      if (n == 4) return std::nullopt;
      word = word << 4 | unsigned(hexValue(s[n++]));
    }
    if (n < s.size() && s[n] == '.') {
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      const auto v4 = parseDotted(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + i);
      i += 4;
      s = {};
      break;
    }
    if (n == 0) return std::nullopt;
    ip[i] = uint8_t(word >> 8);
    ip[i + 1] = uint8_t(word);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = int(i);
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const size_t gap = 16 - i;
    std::copy_backward(ip.begin() + ellipsis, ip.begin() + i, ip.end());
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + gap, 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;
  }
  return ip;
}

// The IPv4 value of an address literal: dotted, or IPv4-mapped IPv6.
std::optional<ipv4> ipv4Value(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return parseDotted(host);
  const auto ip = parseV6(host);
  if (!ip) return std::nullopt;
  for (size_t k = 0; k < 10; ++k)
    if ((*ip)[k] != 0) return std::nullopt;
  if ((*ip)[10] != 0xff || (*ip)[11] != 0xff) return std::nullopt;
  return ipv4{(*ip)[12], (*ip)[13], (*ip)[14], (*ip)[15]};
}

// ---- UTF-8 ------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return i + k < s.size() ? uint8_t(s[i + k]) : uint8_t(0); };
  const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  const uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// ---- Writing -----------------------------------------------------------------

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

// ---- Reading -----------------------------------------------------------------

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

enum field { fieldLayout, fieldHost, fieldSecret, fieldSwap, fieldPointerSpeed, fieldCount, fieldNone = fieldCount };
constexpr std::array<std::string_view, fieldCount> fieldNames = {"Layout", "Host", "Secret", "Swap", "PointerSpeed"};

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
    for (size_t f = 0; f < fieldCount; ++f) {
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
    if (depth_ != 1 || field_ != f || rank_ < best_[f]) return false;
    best_[f] = rank_;
    return true;
  }
  void integer(int64_t v) {
    if (take(fieldLayout)) cfg.Layout = v;
    else if (take(fieldPointerSpeed)) cfg.PointerSpeed = v;
  }

  int depth_ = 0;
  field field_ = fieldNone;
  int rank_ = 0;
  std::array<int, fieldCount> best_{};
};

// ---- Files -------------------------------------------------------------------

std::unexpected<error> fileError(const fs::path& p, std::error_code ec) {
  // The portable condition's text where there is one: plain words rather
  // than a system message in some local code page.
  return fail(pathText(p) + ": " + ec.default_error_condition().message());
}

#ifndef _WIN32
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }
#endif

std::optional<std::string> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) data.append(chunk, size_t(in.gcount()));
  if (in.bad()) return std::nullopt;
  return data;
}

// Creates the directory and its missing parents, each owner-only.
result<> makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  if (const auto parent = dir.parent_path(); parent != dir) {
    if (auto r = makeDirs(parent); !r) return r;
  }
#ifndef _WIN32
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  ec = lastError();
#else
  if (fs::create_directory(dir, ec) || !ec) return {};
#endif
  // Lost a race with another creator, or the name is taken by a file.
  if (fs::is_directory(dir)) return {};
  if (ec == std::errc::file_exists) ec = std::make_error_code(std::errc::not_a_directory);
  return fileError(dir, ec);
}

// Creates or truncates the file, owner read and write only, and writes it whole.
result<> writeOwnerOnly(const fs::path& p, std::string_view bytes) {
#ifndef _WIN32
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fileError(p, lastError());
  // An older file of the same name keeps its mode through O_CREAT.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  const auto ec = ok ? std::error_code() : lastError();
  if (::close(fd) != 0 && ok) return fileError(p, lastError());
  if (!ok) return fileError(p, ec);
  return {};
#else
  errno = 0;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), std::streamsize(bytes.size()));
  if (out) out.close();
  if (!out) return fileError(p, errno ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error));
  return {};
#endif
}

// ---- The native protector ------------------------------------------------------

using secretKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

class fileKey final : public protector {
 public:
  explicit fileKey(fs::path keyFile) : keyFile_(std::move(keyFile)) {}

  result<std::string> protect(std::string_view plain) override {
    secretKey key;
    if (auto r = loadKey(key, true); !r) return std::unexpected(r.error());
    std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), nonce, key.data());
    sodium_memzero(key.data(), key.size());
    return sealed;
  }

  result<std::string> unprotect(std::string_view sealed) override {
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
      return fail("the protected code is too short");
    secretKey key;
    if (auto r = loadKey(key, false); !r) return std::unexpected(r.error());
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string plain(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                              nonce + crypto_secretbox_NONCEBYTES,
                                              sealed.size() - crypto_secretbox_NONCEBYTES, nonce, key.data());
    sodium_memzero(key.data(), key.size());
    if (rc != 0) return fail("the protected code does not open with this key");
    return plain;
  }

 private:
  // Reads the key; with `create`, a missing key file is made first. A new key
  // is written whole under a unique name and then linked into place, which
  // fails when the file exists: two processes never replace each other's
  // key, and nobody reads a half-written one.
  result<> loadKey(secretKey& key, bool create) {
    if (sodium_init() < 0) return fail("the cryptography library did not start");
    std::error_code ec;
    if (create && !fs::exists(keyFile_, ec)) {
      crypto_secretbox_keygen(key.data());
      std::array<unsigned char, 8> tag;
      randombytes_buf(tag.data(), tag.size());
      std::array<char, 2 * tag.size() + 1> tagHex;
      sodium_bin2hex(tagHex.data(), tagHex.size(), tag.data(), tag.size());
      auto fresh = keyFile_;
      fresh += std::string(".") + tagHex.data() + ".new";
      auto written = writeOwnerOnly(fresh, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
      sodium_memzero(key.data(), key.size());
      if (!written) return written;
      fs::create_hard_link(fresh, keyFile_, ec);
      std::error_code ignored;
      fs::remove(fresh, ignored);
      if (ec && ec != std::errc::file_exists) return fileError(keyFile_, ec);
    }
    const auto data = readWhole(keyFile_);
    if (!data) return fileError(keyFile_, std::make_error_code(std::errc::no_such_file_or_directory));
    if (data->size() != key.size()) return fail(pathText(keyFile_) + ": the key file has the wrong size");
    std::copy(data->begin(), data->end(), key.begin());
    return {};
  }

  fs::path keyFile_;
};

}  // namespace

// ---- Settings ----------------------------------------------------------------

bool valid(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), isDigit);
}

bool localOnly(std::string_view host) {
  const auto ip = ipv4Value(host);
  if (!ip) return false;
  const uint8_t a = (*ip)[0], b = (*ip)[1];
  return a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254) || a == 127;
}

std::string ipv4Text(std::string_view host) {
  const auto ip = ipv4Value(host);
  if (!ip) return {};
  return std::to_string((*ip)[0]) + '.' + std::to_string((*ip)[1]) + '.' + std::to_string((*ip)[2]) + '.' +
         std::to_string((*ip)[3]);
}

bool equalsFolded(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (lower(a[k]) != lower(b[k])) return false;
  return true;
}

std::unique_ptr<protector> fileKeyProtector(fs::path keyFile) { return std::make_unique<fileKey>(std::move(keyFile)); }

std::string pathText(const fs::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path configPath() {
  fs::path dir;
#ifdef _WIN32
  // The wide environment keeps a non-ASCII profile directory intact.
  if (const wchar_t* appData = _wgetenv(L"AppData"); appData && *appData) dir = appData;
#else
  // A relative XDG_CONFIG_HOME is invalid by its own rules and ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') dir = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) dir = fs::path(home) / ".config";
#endif
  return dir / "Quillmere" / "settings.json";
}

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

Config decodeConfig(std::string_view text, protector& p) {
  // No JSON text holds a raw zero byte, and the reader would take one for
  // the end of the text.
  if (text.find('\0') != std::string_view::npos) return {};
  configReader reader;
  if (!nlohmann::json::sax_parse(prepare(text), &reader) || !reader.isObject) return {};
  Config cfg = std::move(reader.cfg);
  if (valid(reader.secret)) {
    cfg.Secret = reader.secret;  // written by hand
  } else if (!reader.secret.empty()) {
    if (const auto sealed = unbase64(reader.secret))
      if (auto plain = p.unprotect(*sealed)) cfg.Secret = std::move(*plain);
  }
  return cfg;
}

Config readConfig(const settingsFile& file) {
  Config cfg;
  if (const auto text = readWhole(file.path)) cfg = decodeConfig(*text, *file.protect);
  if (!valid(cfg.Secret)) {
    cfg.Secret.clear();
    cfg.Swap = false;
    (void)save(file, cfg);  // a failed write at start changes nothing in memory
  }
  return cfg;
}

result<> save(const settingsFile& file, const Config& cfg) {
  if (auto r = makeDirs(file.path.parent_path()); !r) return r;
  const auto text = encodeConfig(cfg, *file.protect);
  if (!text) return std::unexpected(text.error());
  auto tmp = file.path;
  tmp += ".tmp";
  if (auto r = writeOwnerOnly(tmp, *text); !r) return r;
  std::error_code ec;
  fs::rename(tmp, file.path, ec);
  if (ec) return fileError(file.path, ec);
  return {};
}

}  // namespace quillmere
