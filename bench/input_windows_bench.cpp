// The replay cost of one received event: doInput building its INPUT record
// with SendInput replaced by a recorder that keeps the record, so that the
// injection itself (the system's work) is left out, and a fixed 1920 x 1080
// screen in place of GetSystemMetrics; key codes go through the system's
// MapVirtualKeyW. Then a position again with the system's GetSystemMetrics,
// which under Wine costs far more than the rest of the replay. Prints
// ns/event for each; nothing is checked.
#include <chrono>
#include <cstdio>

#include "shell/injector_windows.h"
#include "support/windows/recorded_input.h"

namespace {

using namespace quillmere;
using test_support::keepSent;
using test_support::screen1920x1080;
using test_support::sent;

struct mix {
  const char* name;
  Event a, b;  // replayed in turn, so that nothing stays held
};
constexpr mix position = {"position", {kindPosition, 960, 540}, {kindPosition, 10, 20}};
constexpr mix mixes[] = {
    {"key down/up", {kindKey, 0x41, 1}, {kindKey, 0x41, 0}},
    {"extended key", {kindKey, 0x27, 1}, {kindKey, 0x27, 0}},
    {"relative move", {kindMove, 3, -2}, {kindMove, -3, 2}},
    position,
    {"button down/up", {kindButton, 0, 1}, {kindButton, 0, 0}},
    {"wheel", {kindWheel, 0, 120}, {kindWheel, 0, -120}},
};
constexpr int rounds = 200000;
// GetSystemMetrics takes tens of microseconds under Wine.
constexpr int systemMetricRounds = 2000;

void measure(injector& in, const mix& m, int n, const char* note) {
  for (int i = 0; i < n / 20; ++i) {  // warm up
    in.doInput(m.a);
    in.doInput(m.b);
    sent.clear();
  }
  size_t recorded = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    in.doInput(m.a);
    in.doInput(m.b);
    // Only the count is kept: the records of one pair at a time.
    recorded += sent.size();
    sent.clear();
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  std::printf("doInput %-14s %9.1f ns/event (%zu records to the recording seam%s)\n", m.name,
              spent.count() / (2.0 * n), recorded, note);
}

}  // namespace

int main() {
  injector fixedScreen(keepSent, screen1920x1080);
  for (const mix& m : mixes) measure(fixedScreen, m, rounds, "");
  injector systemScreen(keepSent);
  measure(systemScreen, position, systemMetricRounds, ", the system's GetSystemMetrics");
  return 0;
}
