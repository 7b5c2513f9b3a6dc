/*
 * Tests the settings record from its checks on code and host to the file on disk. The path under
 * test runs from a Config through encodeConfig, which hands a non-empty code to a protector, to
 * save, which writes a temporary file and renames it; readConfig comes back through decodeConfig
 * and rewrites what it had to repair. Fake and failing protectors serve most tests, and the last
 * ones use fileKeyProtector with real key files. Tests on files get a fresh folder from
 * tempDirFixture, and the one that changes environment variables puts them back.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/address.h"
#include "core/settings.h"
#include "pairing/exchange.h"
#include "support/fake_protector.h"

namespace quillmere {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in Config's own namespace;
// inside the unnamed one below it would not be found and a failed comparison would print raw
// bytes.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{Layout " << c.Layout << ", Host '" << c.Host << "', Secret '" << c.Secret << "', Swap " << c.Swap
      << ", PointerSpeed " << c.PointerSpeed << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// What a zero record looks like on disk. Layout and PointerSpeed are missing because encodeConfig
// leaves them out at zero, while Host, Secret and Swap are written even when empty or false.
constexpr std::string_view firstStart = R"({"Host":"","Secret":"","Swap":false})";

using test_support::fakeProtector;

// Fails in both directions with a fixed text, so a test can check that the protector's own error
// reaches the caller unchanged and that an empty code is not sent to it.
struct failingProtector : protector {
  result<std::string> protect(std::string_view) override { return fail("no protection service"); }
  result<std::string> unprotect(std::string_view) override { return fail("no protection service"); }
};

std::string describe(const Config& c) {
  std::ostringstream s;
  PrintTo(c, &s);
  return s.str();
}

// ---- The two tests on the settings ------------------------------------------------

TEST(SettingsChecks, ValidCode) {
  // The rule is exactly six bytes, each from '0' to '9'. Length alone is not enough: the row
  // ending in NUL is six bytes long because its s suffix keeps that byte, and the Arabic-Indic row
  // is three digits of two bytes each.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"123456", true},
      {"012345", true},
      {"000000", true},
      {"999999", true},
      {"12345", false},
      {"1234567", false},
      {"12345a", false},
      {" 12345", false},
      {"12345 ", false},
      {" 123456", false},
      {"123456\n", false},
      {"", false},
      {"12-456", false},
      {"+12345", false},
      {"12345\0"s, false},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", false},  // full-width digits
      {"\xd9\xa1\xd9\xa2\xd9\xa3", false},                                                  // Arabic-Indic, six bytes
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(valid(code), want) << "'" << code << "'";
}

// One host text and what both address functions must say of it. An empty v4 means the text gives
// no IPv4 address, and then local is false; local false beside a filled v4 means a well-formed
// address outside the accepted ranges.
struct hostCase {
  std::string host;
  bool local;
  std::string v4;  // what ipv4Text gives
};

TEST(SettingsChecks, LocalOnlyAndItsAddress) {
  // In ::ffff:c0a8:105 the last two groups hold the bytes c0 a8 and 01 05, which is 192.168.1.5. A
  // dotted tail counts as two of the eight groups, so five groups before it are one too few and
  // seven one too many. Leading zeros in a dotted part are refused, since some parsers read 010 as
  // octal 8, and so is 3232235796, the same 32 bits as 192.168.1.20.
  const std::vector<hostCase> cases = {
      // Each accepted range, at and inside its bounds.
      {"192.168.1.20", true, "192.168.1.20"},
      {"10.0.0.1", true, "10.0.0.1"},
      {"172.31.255.255", true, "172.31.255.255"},
      {"169.254.3.4", true, "169.254.3.4"},
      {"127.0.0.1", true, "127.0.0.1"},
      {"10.0.0.0", true, "10.0.0.0"},
      {"10.255.255.255", true, "10.255.255.255"},
      {"172.16.0.0", true, "172.16.0.0"},
      {"192.168.0.0", true, "192.168.0.0"},
      {"192.168.255.255", true, "192.168.255.255"},
      {"169.254.0.0", true, "169.254.0.0"},
      {"169.254.255.255", true, "169.254.255.255"},
      {"127.255.255.255", true, "127.255.255.255"},
      // Outside every range: an address, but not a local one.
      {"172.32.0.1", false, "172.32.0.1"},
      {"172.15.255.255", false, "172.15.255.255"},
      {"8.8.8.8", false, "8.8.8.8"},
      {"192.169.0.1", false, "192.169.0.1"},
      {"192.167.255.255", false, "192.167.255.255"},
      {"169.253.255.255", false, "169.253.255.255"},
      {"169.255.0.0", false, "169.255.0.0"},
      {"11.0.0.0", false, "11.0.0.0"},
      {"9.255.255.255", false, "9.255.255.255"},
      {"126.255.255.255", false, "126.255.255.255"},
      {"128.0.0.0", false, "128.0.0.0"},
      {"0.0.0.0", false, "0.0.0.0"},
      {"255.255.255.255", false, "255.255.255.255"},
      // IPv4-mapped IPv6 spellings.
      {"::ffff:192.168.1.20", true, "192.168.1.20"},
      {"::FFFF:192.168.1.20", true, "192.168.1.20"},
      {"::ffff:c0a8:105", true, "192.168.1.5"},
      {"::ffff:C0A8:0105", true, "192.168.1.5"},
      {"0:0:0:0:0:ffff:c0a8:0105", true, "192.168.1.5"},
      {"0000:0000:0000:0000:0000:ffff:a9fe:0304", true, "169.254.3.4"},
      {"0:0:0:0:0:ffff:10.0.0.1", true, "10.0.0.1"},
      {"0::ffff:10.0.0.1", true, "10.0.0.1"},
      {"0:0::ffff:7f00:1", true, "127.0.0.1"},
      {"::0:ffff:ac10:1", true, "172.16.0.1"},
      {"::ffff:a00:1", true, "10.0.0.1"},
      {"::ffff:8.8.8.8", false, "8.8.8.8"},
      {"::ffff:808:808", false, "8.8.8.8"},
      {"::ffff:0.0.0.0", false, "0.0.0.0"},
      // Other IPv6 addresses, IPv4 in other IPv6 positions.
      {"fe80::1", false, ""},
      {"::1", false, ""},
      {"::", false, ""},
      {"::127.0.0.1", false, ""},
      {"::ffff:0:10.0.0.1", false, ""},
      {"64:ff9b::10.0.0.1", false, ""},
      {"1::ffff:10.0.0.1", false, ""},
      {"ffff::10.0.0.1", false, ""},
      {"::fffe:10.0.0.1", false, ""},
      {"2001:db8::ffff:c0a8:105", false, ""},
      // Malformed dotted forms.
      {"192.168.01.20", false, ""},
      {"010.0.0.1", false, ""},
      {"10.0.0.01", false, ""},
      {"10.00.0.1", false, ""},
      {"192.168.1.256", false, ""},
      {"192.168.1.2000", false, ""},
      {"1922.168.1.20", false, ""},
      {"192.168.1", false, ""},
      {"192.168.1.20.5", false, ""},
      {"192.168.1.", false, ""},
      {".192.168.1.20", false, ""},
      {"192.168..20", false, ""},
      {"0x0a.0.0.1", false, ""},
      {"10.0.0.1/8", false, ""},
      {"3232235796", false, ""},
      {"\xef\xbc\x91\xef\xbc\x90.0.0.1", false, ""},
      // Malformed IPv6 forms.
      {"::ffff:192.168.01.20", false, ""},
      {"::ffff:192.168.1", false, ""},
      {"::ffff:192.168.1.20.1", false, ""},
      {"::ffff:c0a8:00105", false, ""},
      {"::ffff::c0a8:105", false, ""},
      {":::ffff:c0a8:105", false, ""},
      {":ffff:c0a8:105", false, ""},
      {"::ffff:c0a8:105:", false, ""},
      {"::ffff:c0a8:105::", false, ""},
      {"0:0:0:0:0:ffff:c0a8:105::", false, ""},
      {"0:0:0:0:0:ffff:c0a8", false, ""},
      {"0:0:0:0:0:0:ffff:c0a8:105", false, ""},
      {"0:0:0:0:0:0:ffff:192.168.1.20", false, ""},
      {"0:0:0:0:ffff:192.168.1.20", false, ""},
      {"::ffff:192.168.1.20::", false, ""},
      {"::ffff:g0a8:105", false, ""},
      {"::ffff:c0a8:105:1:2:3:4:5", false, ""},
      // Zones, ports, brackets, blanks, names, nothing.
      {"::ffff:192.168.1.20%eth0", false, ""},
      {"192.168.1.20%eth0", false, ""},
      {"fe80::1%eth0", false, ""},
      {"192.168.1.20:47829", false, ""},
      {"[::ffff:192.168.1.20]", false, ""},
      {"[::ffff:192.168.1.20]:47829", false, ""},
      {"[192.168.1.20]", false, ""},
      {" 192.168.1.20", false, ""},
      {"192.168.1.20 ", false, ""},
      {"192.168.1.20\n", false, ""},
      {"192.168 .1.20", false, ""},
      {"10.0.0.1\0"s, false, ""},
      {"localhost", false, ""},
      {"mac.local", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localOnly(c.host), c.local) << "'" << c.host << "'";
    EXPECT_EQ(ipv4Text(c.host), c.v4) << "'" << c.host << "'";
  }
}

// ---- Where the file lives --------------------------------------------------------

TEST(SettingsPath, FollowsTheConfigurationDirectory) {
  struct row {
    std::optional<std::string> xdg, home;
    fs::path want;
  };
  // XDG_CONFIG_HOME counts only when it is an absolute path; empty, unset or relative, it gives
  // way to .config under HOME. With HOME unset or empty as well, the result is a relative path
  // rather than an error.
  const std::vector<row> cases = {
      {"/x/conf", "/home/u", "/x/conf/Quillmere/settings.json"},
      {"/x/conf/", "/home/u", "/x/conf/Quillmere/settings.json"},
      {"", "/home/u", "/home/u/.config/Quillmere/settings.json"},
      {std::nullopt, "/home/u", "/home/u/.config/Quillmere/settings.json"},
      {"relative/conf", "/home/u", "/home/u/.config/Quillmere/settings.json"},
      {"/x/\xe9\x85\x8d\xe7\xbd\xae", std::nullopt, "/x/\xe9\x85\x8d\xe7\xbd\xae/Quillmere/settings.json"},
      {std::nullopt, std::nullopt, "Quillmere/settings.json"},
      {std::nullopt, "", "Quillmere/settings.json"},
      {"relative/conf", std::nullopt, "Quillmere/settings.json"},
  };
  // Copies the value at once, because the pointer from getenv may dangle or change after the next
  // setenv.
  const auto keep = [](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto put = [](const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  };
  const auto oldXdg = keep("XDG_CONFIG_HOME"), oldHome = keep("HOME");
  for (const auto& c : cases) {
    put("XDG_CONFIG_HOME", c.xdg);
    put("HOME", c.home);
    // EXPECT rather than ASSERT: a fatal failure would return here and skip the restoring lines
    // below, leaving this row's environment to later tests in the process.
    EXPECT_EQ(configPath(), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
  put("XDG_CONFIG_HOME", oldXdg);
  put("HOME", oldHome);
}

// ---- The file form ----------------------------------------------------------------

TEST(SettingsForm, WritesTheExactText) {
  // The order of members is fixed, and Layout and PointerSpeed are left out only at zero, so -5
  // and -1 are written. The last row would show numbers passing through a double, which cannot
  // hold 9223372036854775807 exactly.
  const std::vector<std::pair<Config, std::string>> cases = {
      {{}, std::string(firstStart)},
      {{2, "", "", false, 0}, R"({"Layout":2,"Host":"","Secret":"","Swap":false})"},
      {{0, "192.168.1.20", "", false, 60}, R"({"Host":"192.168.1.20","Secret":"","Swap":false,"PointerSpeed":60})"},
      {{0, "", "", true, 0}, R"({"Host":"","Secret":"","Swap":true})"},
      {{-5, "10.0.0.1", "123456", true, -1},
       R"({"Layout":-5,"Host":"10.0.0.1","Secret":"c2VhbGVkOjEyMzQ1Ng==","Swap":true,"PointerSpeed":-1})"},
      {{INT64_MIN, "", "", false, INT64_MAX},
       R"({"Layout":-9223372036854775808,"Host":"","Secret":"","Swap":false,"PointerSpeed":9223372036854775807})"},
  };
  fakeProtector fake;
  for (const auto& [cfg, want] : cases) {
    const auto text = encodeConfig(cfg, fake);
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(*text, want) << describe(cfg);
  }
}

TEST(SettingsForm, EscapesStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {"\0"s, R"("\u0000")"},
      {"\x7f ~", "\"\x7f ~\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},
      {"\xe4\xb8\xad\xe6\x96\x87\xc2\xb7\xe2\x80\xa6", "\"\xe4\xb8\xad\xe6\x96\x87\xc2\xb7\xe2\x80\xa6\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Each byte that starts no well-formed sequence becomes one \ufffd.
      {"\xff", R"("\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe4\xb8<", R"("\ufffd\ufffd\u003c")"},
  };
  fakeProtector fake;
  for (const auto& [host, want] : cases) {
    const auto text = encodeConfig(Config{0, host, "", false, 0}, fake);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"Host":)" + want + R"(,"Secret":"","Swap":false})") << host;
  }
}

TEST(SettingsForm, WrittenTextReadsBackTheSameRecord) {
  // The samples hold control characters and an embedded NUL but no malformed UTF-8: encoding turns
  // bad bytes into U+FFFD, so such a record could not come back equal.
  const std::vector<Config> cases = {
      {},
      {2, "192.168.1.20", "123456", true, 60},
      {INT64_MIN, "<\"\\\n\r\t\b\f\x01\x7f&>", "000000", false, INT64_MAX},
      {-1, "\xe2\x80\xa8\xe2\x80\xa9\xe4\xb8\xad\xef\xbf\xbd\xf0\x9f\x98\x80\0x"s, "", true, 200},
  };
  fakeProtector fake;
  for (const auto& cfg : cases) {
    const auto text = encodeConfig(cfg, fake);
    ASSERT_TRUE(text);
    EXPECT_EQ(decodeConfig(*text, fake), cfg) << *text;
  }
}

// A failed protection fails the whole encoding, rather than dropping the code or writing it in the
// clear.
TEST(SettingsForm, ProtectionFailureIsAnError) {
  failingProtector broken;
  const auto text = encodeConfig(Config{0, "10.0.0.1", "123456", false, 0}, broken);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text, "no protection service");
  // Nothing to protect: nothing can fail.
  EXPECT_TRUE(encodeConfig(Config{0, "10.0.0.1", "", false, 0}, broken));
}

// ---- The reading rules --------------------------------------------------------------

struct readCase {
  std::string text;
  Config want;
};

// A member with a wrong type or an unknown name costs no more than itself. Among usable members
// the exact spelling beats a folded one wherever it stands, and otherwise the later wins: host
// then HOST gives the second value, but Host between HOST and hOST keeps its own. An exact Host
// holding 5 does not displace a folded value already taken.
TEST(SettingsReading, TakesWhatTheRulesAllow) {
  // Four hundred nines pass the range of int64_t and also that of a double, which ends near
  // 1.8e308.
  const std::string bigDigits(400, '9');
  // Layout and PointerSpeed take a plain integer within int64_t: 9223372036854775807 fits, one
  // more does not, and 60.0 and 1e2 are refused although their values are whole. In the row with
  // the byte ff the C++ literal is split, because the digit 1 after it would be read as part of
  // the hex escape. Swap may stay true beside an empty Secret here; readConfig switches it off.
  const std::vector<readCase> cases = {
      {R"({"Layout":2,"Host":"192.168.1.20","Secret":"123456","Swap":true,"PointerSpeed":60})",
       {2, "192.168.1.20", "123456", true, 60}},
      {R"({"PointerSpeed":60,"Swap":true,"Secret":"123456","Host":"192.168.1.20","Layout":2})",
       {2, "192.168.1.20", "123456", true, 60}},
      // Names matched without case; the exact name wins over any other.
      {R"({"layout":3,"host":"10.0.0.1","secret":"123456","swap":true,"pointerspeed":80})",
       {3, "10.0.0.1", "123456", true, 80}},
      {R"({"HOST":"a","sWaP":true,"POINTERSPEED":9})", {0, "a", "", true, 9}},
      {R"({"Host":"exact","host":"folded"})", {0, "exact", "", false, 0}},
      {R"({"HOST":"folded","Host":"exact","hOST":"again"})", {0, "exact", "", false, 0}},
      {R"({"host":"one","HOST":"two"})", {0, "two", "", false, 0}},
      {R"({"Host":"one","Host":"two"})", {0, "two", "", false, 0}},
      {R"({"host":"folded","Host":5})", {0, "folded", "", false, 0}},
      {R"({"\u0048ost":"escaped name"})", {0, "escaped name", "", false, 0}},
      {R"({"Hosts":"x","Extra":1,"Ho st":"y","Host":"a"})", {0, "a", "", false, 0}},
      // A member no field knows leaves the one before it alone.
      {R"({"Host":"192.168.1.20","Note":"x"})", {0, "192.168.1.20", "", false, 0}},
      // Wrong types are skipped, the rest is kept.
      {R"({"Layout":"2","Host":5,"Secret":"123456","Swap":"true","PointerSpeed":true})", {0, "", "123456", false, 0}},
      {R"({"Host":["a"],"Swap":{"x":true},"PointerSpeed":[60],"Layout":{},"Secret":"123456"})",
       {0, "", "123456", false, 0}},
      {R"({"Swap":1,"Host":false,"Layout":null})", {}},
      {R"({"x":{"Host":"inner","Swap":true,"y":[{"Layout":1}]},"Host":"outer"})", {0, "outer", "", false, 0}},
      // Null leaves the field as it is.
      {R"({"Layout":null,"Host":null,"Secret":null,"Swap":null,"PointerSpeed":null})", {}},
      {R"({"Host":"a","Host":null})", {0, "a", "", false, 0}},
      // Values.
      {R"({"Host":"\u4e2d\u003c\n\"\\\/","Swap":false})", {0, "\xe4\xb8\xad<\n\"\\/", "", false, 0}},
      {R"({"Host":"\ud83d\ude00"})", {0, "\xf0\x9f\x98\x80", "", false, 0}},
      {R"({"Layout":9223372036854775807,"PointerSpeed":-9223372036854775808})", {INT64_MAX, "", "", false, INT64_MIN}},
      {R"({"Layout":-0,"PointerSpeed":-1})", {0, "", "", false, -1}},
      // Numbers no field can hold are wrong types.
      {R"({"Layout":1e400,"PointerSpeed":9223372036854775808,"Host":"a"})", {0, "a", "", false, 0}},
      {R"({"Layout":1.5,"PointerSpeed":-9223372036854775809,"Host":"a"})", {0, "a", "", false, 0}},
      {R"({"Layout":1e2,"PointerSpeed":60.0,"Host":"a"})", {0, "a", "", false, 0}},
      {R"({"Layout":-1e-400,"PointerSpeed":1E+2,"Host":"a"})", {0, "a", "", false, 0}},
      {R"({"Layout":18446744073709551616,"PointerSpeed":)" + bigDigits + R"(,"Host":"a"})", {0, "a", "", false, 0}},
      {R"({"Layout":[1e400,-)" + bigDigits + R"(.5],"Host":"a"})", {0, "a", "", false, 0}},
      {R"({"Host":"1e400","Layout":5})", {5, "1e400", "", false, 0}},
      // A string ends where JSON says after an escaped backslash: the text
      // after it is neither taken for a number nor kept from being one.
      {R"({"host":"a\\","Host":"99999999999999999999"})", {0, "99999999999999999999", "", false, 0}},
      {R"({"Host":"a\\","host":"99999999999999999999"})", {0, "a\\", "", false, 0}},
      {R"({"Host":"a\\","Layout":1e400,"PointerSpeed":60})", {0, "a\\", "", false, 60}},
      // Whitespace around the value and between tokens; a leading BOM is tolerated.
      {" \t\r\n{ \"Host\" :\t\"a\" ,\n\"Swap\" : true }\r\n ", {0, "a", "", true, 0}},
      {"\xef\xbb\xbf{\"Host\":\"a\"}", {0, "a", "", false, 0}},
      // Invalid UTF-8 in a string costs that string's bad bytes only.
      {"{\"Host\":\"\xff" "1\xc0\xaf\",\"Secret\":\"123456\",\"Swap\":true}",
       {0, "\xef\xbf\xbd" "1\xef\xbf\xbd\xef\xbf\xbd", "123456", true, 0}},
      {"{\"X\xfe\":1,\"Host\":\"a\"}", {0, "a", "", false, 0}},
  };
  fakeProtector fake;
  for (const auto& c : cases) EXPECT_EQ(decodeConfig(c.text, fake), c.want) << c.text;
}

TEST(SettingsReading, AnythingButOneObjectIsNoRecord) {
  const std::vector<std::string> cases = {
      "",
      " \n",
      "{",
      R"({"Host":"a",})",
      R"({"Host":"a")",
      R"({"Host":"a","Secret":"12)",
      R"({"Host":"a"}{})",
      R"({"Host":"a"} x)",
      R"({"Host":"a"},)",
      R"([{"Host":"a"}])",
      R"("Host")",
      "60",
      "null",
      "true",
      R"({"Host":'a'})",
      R"({Host:"a"})",
      R"({"Host":"a"}//)",
      R"({"Host":"a" /* c */})",
      R"({"Host":"a","Swap":tru})",
      R"({"Host":"a","Swap":True})",
      R"({"Host":NaN})",
      R"({"Host":"a","Layout":Infinity})",
      R"({"Host":"a","PointerSpeed":01})",
      R"({"Host":"a","PointerSpeed":1e5e5})",
      R"({"Host":"a","PointerSpeed":1e400e5})",
      R"({"Host":"a","PointerSpeed":1.})",
      R"({"Host":"a","PointerSpeed":1.e5})",
      R"({"Host":"a","PointerSpeed":.5})",
      R"({"Host":"a","PointerSpeed":-})",
      R"({"Host":"a","PointerSpeed":+1})",
      R"({"Host":"a","PointerSpeed":0x10})",
      R"({"Host":"a","PointerSpeed":1e})",
      R"({"Host":"a","PointerSpeed":--1})",
      R"({"Host":"a","PointerSpeed":1-2})",
      "{\"Host\":\"a\x01\"}",
      "{\"Host\":\"a\tb\"}",
      R"({"Host":"\x41"})",
      R"({"Host":"\ud800"})",
      "{\"Host\":\"a\"}\xff",
      "\xff{\"Host\":\"a\"}",
      "{\"Host\":\"a\"}\0"s,
      "{\"Host\":\"a\0b\"}"s,
      "{\"Host\":\"a\"\xc2\xa0}",
  };
  fakeProtector fake;
  for (const auto& text : cases) EXPECT_EQ(decodeConfig(text, fake), std::nullopt) << text;
}

TEST(SettingsReading, UnprotectsTheCode) {
  // Exactly six digits are taken as they stand; other text has to be padded Base64 that the
  // protector opens. The two forms cannot be confused, since padded Base64 comes in groups of four
  // characters. The \\n is a JSON escape, so the Base64 decoder sees a real line break.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"123456", "123456"},                    // by hand, taken as it is
      {"000000", "000000"},
      {"c2VhbGVkOjY1NDMyMQ==", "654321"},      // protected
      {"c2VhbGVk\\nOjY1NDMyMQ==", "654321"},   // a line break inside the Base64
      {"c2VhbGVkOmFiYw==", "abc"},             // protected, but no code: readConfig clears it
      {"b3RoZXI=", ""},                        // does not unprotect
      {"!!!!", ""},                            // not Base64
      {"c2VhbGVkOjY1NDMyMQ", ""},              // padding missing
      {"c2VhbGVkOjY1NDMyMQ==x", ""},
      {"12345", ""},
      {"1234567", ""},
      {" 123456", ""},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", ""},
      {"", ""},
  };
  fakeProtector fake;
  for (const auto& [member, code] : cases) {
    const auto text = R"({"Secret":")" + member + R"(","Swap":true})";
    // Swap stays true in each row: a code that does not open empties Secret and leaves the rest of
    // the record alone.
    EXPECT_EQ(decodeConfig(text, fake), (Config{0, "", code, true, 0})) << member;
  }
}

// ---- The file ---------------------------------------------------------------------

struct tempDirFixture : testing::Test {
  fs::path root;

  // mkdtemp replaces the six X in place, so it needs a writable buffer. If it fails, the ASSERT
  // keeps the test body from running with an empty root, where paths would be relative to the
  // working directory.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillmere-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A missing file reads as empty text, the same as an empty one; fs::exists is what tells them
  // apart.
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }
  // A file written in place keeps its inode, and one replaced by rename gets another, which is how
  // the tests tell the two apart.
  static ino_t inode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }
};

constexpr fs::perms ownerDir = fs::perms::owner_all;
constexpr fs::perms ownerFile = fs::perms::owner_read | fs::perms::owner_write;

// Two folder levels lie between root and the file and neither exists after SetUp, so a test begins
// with a first start unless it places something there itself.
struct SettingsFixture : tempDirFixture {
  fakeProtector fake;
  fs::path dir() const { return root / "cfg" / "Quillmere"; }
  fs::path path() const { return dir() / "settings.json"; }
  fs::path tmp() const { return dir() / "settings.json.tmp"; }
  settingsFile file() { return {path(), &fake}; }
  // Puts text on disk without going through save, so the mode of a new file comes from the umask
  // and not from the code under test.
  void place(std::string_view text) {
    fs::create_directories(dir());
    write(path(), text);
  }
};

// Reading has a side effect here: with no file, readConfig returns the zero record and also saves
// it, making both folders on the way.
TEST_F(SettingsFixture, FirstStartCreatesTheFoldersAndTheZeroFile) {
  EXPECT_EQ(readConfig(file()), Config{});
  EXPECT_EQ(contents(path()), firstStart);
  EXPECT_EQ(mode(root / "cfg"), ownerDir);
  EXPECT_EQ(mode(dir()), ownerDir);
  EXPECT_EQ(mode(path()), ownerFile);
  EXPECT_FALSE(fs::exists(tmp()));
}

// Reading must not tidy a file that is usable: a code in plain digits stays plain, and a
// lower-case name and loose spacing stay too.
TEST_F(SettingsFixture, ValidFileIsReturnedAndNotRewritten) {
  const std::vector<readCase> cases = {
      {R"({"Host":"192.168.1.20","Secret":"c2VhbGVkOjY1NDMyMQ==","Swap":true,"PointerSpeed":60})",
       {0, "192.168.1.20", "654321", true, 60}},
      {R"({"Host":"192.168.1.20","Secret":"123456","Swap":true,"PointerSpeed":60})",
       {0, "192.168.1.20", "123456", true, 60}},
      // A host that may not be dialled is kept all the same.
      {R"({"Layout":7,"Host":" mac.example ","Secret":"000000","Swap":false,"PointerSpeed":250})",
       {7, " mac.example ", "000000", false, 250}},
      {" {\"secret\" : \"123456\"}\n", {0, "", "123456", false, 0}},
  };
  for (const auto& c : cases) {
    place(c.text);
    // Backdated by 400 days, so that a rewrite shows as a changed time even if it follows within
    // the clock's resolution.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(path(), stamp);
    const auto before = inode(path());
    EXPECT_EQ(readConfig(file()), c.want) << c.text;
    EXPECT_EQ(contents(path()), c.text);
    EXPECT_EQ(fs::last_write_time(path()), stamp);
    EXPECT_EQ(inode(path()), before);
    EXPECT_FALSE(fs::exists(tmp()));
  }
}

// Clearing the code also turns Swap off, in the record returned and in the file, while Layout,
// Host and PointerSpeed are kept. A missing Secret member is treated the same way. The rewrite
// goes through encodeConfig's form, so a PointerSpeed of 0 in the input vanishes.
TEST_F(SettingsFixture, UnusableCodeIsClearedAndTheFileRewritten) {
  struct row {
    std::string text;
    Config want;
    std::string rewritten;
  };
  const std::vector<row> cases = {
      {R"({"Host":"192.168.1.20","Secret":"12345","Swap":true,"PointerSpeed":60})",
       {0, "192.168.1.20", "", false, 60},
       R"({"Host":"192.168.1.20","Secret":"","Swap":false,"PointerSpeed":60})"},
      {R"({"Layout":2,"Host":"10.0.0.1","Secret":"b3RoZXI=","Swap":true})",
       {2, "10.0.0.1", "", false, 0},
       R"({"Layout":2,"Host":"10.0.0.1","Secret":"","Swap":false})"},
      {R"({"Host":"10.0.0.1","Secret":"c2VhbGVkOmFiYw==","Swap":true})",
       {0, "10.0.0.1", "", false, 0},
       R"({"Host":"10.0.0.1","Secret":"","Swap":false})"},
      {R"({"Host":"10.0.0.1","Secret":"%%%%","Swap":true,"PointerSpeed":0})",
       {0, "10.0.0.1", "", false, 0},
       R"({"Host":"10.0.0.1","Secret":"","Swap":false})"},
      {R"({"Host":"10.0.0.1","Swap":true})", {0, "10.0.0.1", "", false, 0}, R"({"Host":"10.0.0.1","Secret":"","Swap":false})"},
      // Malformed: everything is dropped.
      {R"({"Host":"192.168.1.20","Secret":"123456","Swap":true,})", {}, std::string(firstStart)},
      {R"({"Host":"192.168.1.20","Secr)", {}, std::string(firstStart)},
      {"", {}, std::string(firstStart)},
      {R"(["192.168.1.20","123456"])", {}, std::string(firstStart)},
  };
  for (const auto& c : cases) {
    place(c.text);
    EXPECT_EQ(readConfig(file()), c.want) << c.text;
    EXPECT_EQ(contents(path()), c.rewritten) << c.text;
    EXPECT_EQ(mode(path()), ownerFile);
    EXPECT_FALSE(fs::exists(tmp()));
  }
}

// A malformed file still gives way to the first-start content, but its bytes
// are kept first as settings.json.bad, replacing an older one, so that the
// user can recover the address and the speed. A file that reads as settings
// leaves no such copy, even when it is rewritten.
TEST_F(SettingsFixture, MalformedFileIsKeptAsideBeforeItIsReplaced) {
  const fs::path bad = dir() / "settings.json.bad";
  struct row {
    std::string text;
    bool keptAside;
  };
  // An empty file counts as malformed, unlike a missing one. A text that parses, such as the one
  // with the five-digit code, is repaired without touching the older copy.
  const std::vector<row> cases = {
      {R"({"Host":"192.168.1.20","Secret":"123456","Swap":true,"PointerSpeed":80,})", true},
      {R"({"Host":"192.168.1.20","Secr)", true},
      {R"(["192.168.1.20","123456"])", true},
      {"\xff\xfe{\"Host\":\"a\"}\0"s, true},
      {"", true},
      {R"({"Host":"192.168.1.20","Secret":"12345","Swap":true})", false},
      {R"({"Host":"192.168.1.20","Secret":"123456","Swap":true})", false},
  };
  for (const auto& c : cases) {
    place(c.text);
    // Planted for each row: it shows replacement where the bytes are kept aside and being left
    // alone elsewhere.
    write(bad, "an older copy");
    readConfig(file());
    EXPECT_EQ(contents(bad), c.keptAside ? c.text : "an older copy") << c.text;
    if (c.keptAside) {
      EXPECT_EQ(contents(path()), firstStart) << c.text;
      EXPECT_EQ(mode(bad), ownerFile) << c.text;
    }
  }
  // No file at all is a first start, with nothing to keep.
  fs::remove(path());
  fs::remove(bad);
  readConfig(file());
  EXPECT_FALSE(fs::exists(bad));
}

// When the bytes cannot be kept aside, the file is not replaced either: the
// zero record is used and the file stays as it was.
TEST_F(SettingsFixture, MalformedFileThatCannotBeKeptAsideStays) {
  const std::string text = R"({"Host":"192.168.1.20","Secret":"123456",)";
  place(text);
  // A directory with something in it blocks the name: a file cannot be renamed over it or opened
  // there for writing, and a plain remove does not clear it.
  fs::create_directories(dir() / "settings.json.bad" / "inside");
  EXPECT_EQ(readConfig(file()), Config{});
  EXPECT_EQ(contents(path()), text);
  EXPECT_TRUE(fs::is_directory(dir() / "settings.json.bad" / "inside"));
}

TEST_F(SettingsFixture, UnreadableOrUnwritablePlacesStillGiveARecord) {
  // The settings name taken by a directory: nothing to read, the rewrite
  // fails, and the zero record is used.
  fs::create_directories(path() / "inside");
  EXPECT_EQ(readConfig(file()), Config{});
  EXPECT_TRUE(fs::is_directory(path() / "inside"));

  // The folder cannot be created at all.
  write(root / "blocker", "x");
  // Here blocker is a regular file, so no folder can be made beneath it. Its content is checked
  // because removing it to make room would lose data.
  EXPECT_EQ(readConfig(settingsFile{root / "blocker" / "Quillmere" / "settings.json", &fake}), Config{});
  EXPECT_EQ(contents(root / "blocker"), "x");
}

TEST_F(SettingsFixture, SaveFailuresAreReturnedWithThePath) {
  const Config cfg{0, "10.0.0.1", "123456", true, 0};
  struct row {
    const char* name;
    std::function<void()> arrange;
    fs::path named;  // the path the error text starts with
    int code;        // the system's error, whose own words follow the path
  };
  // The rows stop save at successive steps: making the folder, opening the temporary file and
  // renaming it. The error names the path that step worked on; in the first row that is the
  // blocking cfg itself, not the deeper Quillmere folder. The rename row has to stay last, because
  // the checks after the loop use the temporary file it leaves.
  const std::vector<row> cases = {
      {"folder is a file", [&] { write(root / "cfg", "x"); }, root / "cfg", ENOTDIR},
      {"temporary name is a directory", [&] { fs::create_directories(tmp() / "x"); }, tmp(), EISDIR},
      {"settings name is a directory", [&] { fs::create_directories(path() / "x"); }, path(), EISDIR},
  };
  for (const auto& c : cases) {
    // Removes the obstacle of the row before; otherwise the second row would still meet cfg as a
    // file.
    fs::remove_all(root / "cfg");
    c.arrange();
    const auto r = save(file(), cfg);
    ASSERT_FALSE(r) << c.name;
    const auto prefix = c.named.string() + ": ";
    EXPECT_TRUE(r.error().text.starts_with(prefix)) << c.name << ": " << r.error().text;
    EXPECT_GT(r.error().text.size(), prefix.size()) << c.name;
    EXPECT_EQ(r.error().text, prefix + std::strerror(c.code)) << c.name;
  }
  // After the failed rename the temporary file is left; the next save
  // overwrites it and succeeds.
  EXPECT_EQ(contents(tmp()), R"({"Host":"10.0.0.1","Secret":"c2VhbGVkOjEyMzQ1Ng==","Swap":true})");
  fs::remove_all(path());
  ASSERT_TRUE(save(file(), Config{0, "10.0.0.2", "", false, 0}));
  EXPECT_EQ(contents(path()), R"({"Host":"10.0.0.2","Secret":"","Swap":false})");
  EXPECT_FALSE(fs::exists(tmp()));
}

// A failing protector must leave the old file as it was and no temporary file behind. Its error
// text comes back without a path in front, unlike the file errors above.
TEST_F(SettingsFixture, ProtectionFailureWritesNothing) {
  place(firstStart);
  failingProtector broken;
  const auto r = save(settingsFile{path(), &broken}, Config{0, "10.0.0.1", "123456", false, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no protection service");
  EXPECT_EQ(contents(path()), firstStart);
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(SettingsFixture, SaveReplacesTheFileThroughTheTemporaryFile) {
  place(R"({"Host":"old","Secret":"","Swap":false})");
  // A second name for the old file shows whether it was replaced or written over.
  fs::create_hard_link(path(), root / "old-name");
  // A stale temporary file from an interrupted save, with a looser mode.
  write(tmp(), std::string(4096, 'z'));
  // 0644 here and 0600 expected at the end: the rename must not carry the stale file's mode over
  // to the settings.
  fs::permissions(tmp(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  ASSERT_TRUE(save(file(), Config{0, "10.0.0.9", "", true, 120}));
  EXPECT_EQ(contents(path()), R"({"Host":"10.0.0.9","Secret":"","Swap":true,"PointerSpeed":120})");
  EXPECT_EQ(mode(path()), ownerFile);
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_EQ(contents(root / "old-name"), R"({"Host":"old","Secret":"","Swap":false})");
  EXPECT_NE(inode(path()), inode(root / "old-name"));
}

// 0700 is for folders that save creates itself; one already opened to a group, 0750 here, is left
// alone.
TEST_F(SettingsFixture, ExistingFoldersKeepTheirMode) {
  fs::create_directories(dir());
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(save(file(), Config{}));
  EXPECT_EQ(mode(dir()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(contents(path()), firstStart);
}

TEST_F(SettingsFixture, RoundTripsThroughTheNativeProtector) {
  // A folder name beyond ASCII; the key lives beside the file, in the folder save creates.
  const auto where = root / "\xe9\x85\x8d\xe7\xbd\xae dir" / "Quillmere" / "settings.json";
  // Nothing exists at this path yet, and a protector whose folder is missing fails. save therefore
  // has to make the folder before it asks for the code to be sealed, or the first save would fail.
  auto sealer = fileKeyProtector(where.parent_path() / "settings.key");
  const settingsFile f{where, sealer.get()};
  const Config cfg{5, "192.168.1.20", "012345", true, 150};

  ASSERT_TRUE(save(f, cfg));
  const auto first = contents(f.path);
  EXPECT_EQ(first.find("012345"), std::string::npos) << first;
  EXPECT_EQ(readConfig(f), cfg);
  EXPECT_EQ(contents(f.path), first);  // valid, so not rewritten

  // The member is Base64 of nonce, tag and the sealed code; every save seals anew.
  const auto secretOf = [](const std::string& text) {
    // The 10 skips the searched text itself: eight characters of quoted name, a colon and the
    // opening quote. Base64 contains no quote, so the next one ends the value.
    const auto from = text.find(R"("Secret":")") + 10;
    return text.substr(from, text.find('"', from) - from);
  };
  std::vector<unsigned char> raw(64);
  size_t n = 0;
  const auto b64 = secretOf(first);
  // With a null end pointer sodium_base642bin fails unless it has consumed the whole input, so
  // stray characters after the Base64 would show.
  ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // 24 bytes of nonce, 16 of tag and one for each of the six digits, 46 in all.
  EXPECT_EQ(n, crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + 6);
  ASSERT_TRUE(save(f, cfg));
  EXPECT_NE(secretOf(contents(f.path)), b64);
  EXPECT_EQ(readConfig(f), cfg);

  // Another key cannot open it: the code is dropped, the rest kept.
  auto stranger = fileKeyProtector(root / "other.key");
  // Swap was true in cfg and is false here, since it goes with the code. The repaired record can
  // be saved without a key, because an empty code is not sealed.
  EXPECT_EQ(readConfig(settingsFile{f.path, stranger.get()}), (Config{5, "192.168.1.20", "", false, 150}));
}

// ---- The native protector -----------------------------------------------------------

using ProtectorFixture = tempDirFixture;

// The key file does not come with the object but with the first protect, and is reused from then
// on.
TEST_F(ProtectorFixture, SealsUnderAKeyKeptInAnOwnerOnlyFile) {
  const auto keyFile = root / "settings.key";
  auto p = fileKeyProtector(keyFile);
  const auto sealed = p->protect("123456");
  ASSERT_TRUE(sealed) << sealed.error().text;
  EXPECT_EQ(fs::file_size(keyFile), crypto_secretbox_KEYBYTES);
  EXPECT_EQ(mode(keyFile), ownerFile);
  EXPECT_EQ(sealed->size(), crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + 6);
  EXPECT_EQ(sealed->find("123456"), std::string::npos);
  EXPECT_EQ(p->unprotect(*sealed).value_or("?"), "123456");

  // The key survives the object: a later process opens what an earlier sealed.
  const auto key = contents(keyFile);
  // A second object over the same path plays the later process: it has to load the key, not make
  // one.
  auto later = fileKeyProtector(keyFile);
  EXPECT_EQ(later->unprotect(*sealed).value_or("?"), "123456");
  ASSERT_TRUE(later->protect("654321"));
  EXPECT_EQ(contents(keyFile), key);
  // One entry means the key alone; a temporary name used while creating it would be counted too.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);  // no helper files left

  EXPECT_EQ(p->unprotect(*p->protect("")).value_or("?"), "");
  EXPECT_NE(*p->protect("123456"), *sealed);  // fresh nonce each time
}

TEST_F(ProtectorFixture, RefusesWhatItDidNotSeal) {
  auto p = fileKeyProtector(root / "settings.key");
  const auto sealed = *p->protect("123456");
  // One flipped bit at each position covers the nonce, the tag and the sealed text in turn.
  for (size_t k = 0; k < sealed.size(); ++k) {
    auto bad = sealed;
    bad[k] ^= 0x01;
    EXPECT_FALSE(p->unprotect(bad)) << "byte " << k;
  }
  // Runs from the empty string up to one byte short. Below 40 bytes there is not even room for
  // nonce and tag, so the length has to be checked before they are read.
  for (size_t len = 0; len < sealed.size(); ++len) EXPECT_FALSE(p->unprotect(sealed.substr(0, len))) << len;
  EXPECT_FALSE(p->unprotect(sealed + "x"));
  auto other = fileKeyProtector(root / "other.key");
  // Makes other.key exist; without it the refusal below would come from a missing key, not from a
  // wrong one.
  ASSERT_TRUE(other->protect("x"));
  EXPECT_FALSE(other->unprotect(sealed));
}

TEST_F(ProtectorFixture, KeyFileProblemsAreErrors) {
  // Missing key: nothing to open with, and opening does not make one.
  auto p = fileKeyProtector(root / "missing.key");
  // 64 bytes are more than the 40 of nonce and tag, so the input is not refused merely for being
  // too short.
  EXPECT_FALSE(p->unprotect(std::string(64, '\0')));
  EXPECT_FALSE(fs::exists(root / "missing.key"));

  // A key of the wrong size is never silently replaced.
  for (const size_t size : {size_t(0), size_t(31), size_t(33)}) {
    const auto keyFile = root / ("short" + std::to_string(size) + ".key");
    // A key has 32 bytes, so 31 and 33 miss it by one on either side and 0 is an empty file.
    // Replacing a key file would leave codes sealed under the old key impossible to open.
    write(keyFile, std::string(size, 'k'));
    auto q = fileKeyProtector(keyFile);
    const auto r = q->protect("123456");
    ASSERT_FALSE(r) << size;
    EXPECT_TRUE(r.error().text.starts_with(keyFile.string())) << r.error().text;
    EXPECT_FALSE(q->unprotect(std::string(64, '\0'))) << size;
    EXPECT_EQ(contents(keyFile), std::string(size, 'k'));
  }

  // No folder for the key.
  auto homeless = fileKeyProtector(root / "no-such-dir" / "settings.key");
  // The protector does not create folders; that is save's part, as the round trip above relies on.
  EXPECT_FALSE(homeless->protect("123456"));
}

// If two first uses each kept a key of their own, one of them would seal under a key that is not
// on disk, and its text could not be opened later.
TEST_F(ProtectorFixture, RacingFirstUsesAgreeOnOneKey) {
  constexpr int rounds = 20, racers = 4;
  for (int round = 0; round < rounds; ++round) {
    const auto keyFile = root / ("race" + std::to_string(round) + ".key");
    // Each thread writes its own element and the vector does not grow, so no lock is needed. The
    // error fills a slot until its thread has run.
    std::vector<result<std::string>> sealed(racers, fail("not run"));
    std::vector<std::thread> threads;
    // r is captured by value because the loop moves on while the threads run; sealed and keyFile
    // can be captured by reference since both outlive the join.
    for (int r = 0; r < racers; ++r)
      threads.emplace_back([&, r] { sealed[r] = fileKeyProtector(keyFile)->protect("code" + std::to_string(r)); });
    for (auto& t : threads) t.join();
    auto reader = fileKeyProtector(keyFile);
    for (int r = 0; r < racers; ++r) {
      ASSERT_TRUE(sealed[r]) << sealed[r].error().text;
      EXPECT_EQ(reader->unprotect(*sealed[r]).value_or("?"), "code" + std::to_string(r)) << round;
    }
  }
  // Twenty rounds leave twenty key files, so a racer that lost must not leave a helper file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), rounds);
}

}  // namespace
}  // namespace quillmere
