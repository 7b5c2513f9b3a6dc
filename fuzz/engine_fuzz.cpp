// The peer's frames through the engine's receive in every engine state, as a
// script of steps read from the input: frames on the current link or a
// replaced one, heartbeats that place the screens, local keys and buttons,
// the toggle and the restore, pointer moves over the shared edge, connects,
// drops, time passing, the program's exit. After every step:
//  - input reaches this machine's injection queue only while receiving, but
//    for one landing position when the pointer returns over the edge;
//  - every exit from receiving injects exactly one release, and nothing after it;
//  - a key or button whose press reached this machine is never withheld on
//    its release (it would stay down here).
// At the end, with the engine off and every key let go, no code is withheld.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/engine.h"

namespace {

using namespace quillmere;
using namespace std::chrono_literals;

// The input, read a byte at a time; zeros once it has run out.
class script {
 public:
  script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  int32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return int32_t(v);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One-shot timers that fire only when the script says so.
class scriptTimers final : public timers {
 public:
  timerId start(std::chrono::microseconds, std::function<void(timerId)> action) override {
    due_[++last_] = std::move(action);
    return last_;
  }
  void stop(timerId id) override { due_.erase(id); }
  void fireAll() {
    // Actions may start new timers; those wait for the next step.
    auto now = std::move(due_);
    due_.clear();
    for (auto& [id, action] : now) action(id);
  }

 private:
  std::map<timerId, std::function<void(timerId)>> due_;
  timerId last_ = 0;
};

int32_t cursorX = 400, cursorY = 300;
bool readCursor(int32_t& x, int32_t& y) {
  x = cursorX;
  y = cursorY;
  return true;
}

bool isInput(frameKind k) {
  return k == kindKey || k == kindMove || k == kindButton || k == kindWheel || k == kindPosition;
}

struct harness {
  scriptTimers timer;
  // Moved by the script alone, so that a run repeats exactly.
  timePoint clock = timePoint{} + std::chrono::hours(1);
  std::vector<Event> emitted;
  engine e{engineDeps{[this](const Event& ev) { emitted.push_back(ev); }, [](const Config&) -> result<> { return {}; },
                      [this] { return clock; }, &timer,
                      [](std::shared_ptr<quillmere::link> l) { l->closeConnection(); }},
           Config{0, "192.168.1.20", "482916", false, 0}};
  std::shared_ptr<quillmere::link> current, stale;
  // Codes whose press reached this machine and whose release has not come.
  std::array<bool, 517> passed{};

  void connect() {
    const std::optional<Config> attempt = e.attemptSettings().settings;
    if (!attempt) return;
    auto l = std::make_shared<quillmere::link>([] {});
    if (e.accept(l, *attempt)) {
      stale = std::move(current);
      current = std::move(l);
    }
  }

  // Drains what the engine queued for the peer, as the writer would.
  void drain() {
    Event ev;
    for (const auto& l : {current, stale})
      while (l && l->wait(timePoint{}, ev) == quillmere::link::wake::event) {
      }
  }

  void press(int32_t code, bool down) {
    Event ev = code >= 512 ? Event{kindButton, code - 512, down} : Event{kindKey, code, down};
    const bool withheld = e.capture(ev);
    if (down) {
      if (!withheld) passed[size_t(code)] = true;
    } else {
      if (withheld && passed[size_t(code)]) std::abort();  // it would stay down here
      passed[size_t(code)] = false;
    }
  }

  // One step of the script; false once the program ends.
  bool step(script& in) {
    switch (in.byte() % 13) {
      case 0:
      case 1: {  // a frame on the current link
        uint8_t frame[9];
        for (uint8_t& b : frame) b = in.byte();
        frame[0] %= 10;  // mostly the kinds there are
        if (current && !e.receive(current.get(), decode(frame))) e.dropIfCurrent(*current);
        break;
      }
      case 2: {  // a heartbeat placing the peer's screen
        const int32_t side = int32_t(in.byte() % 6) - 2;
        const int32_t w = 100 + in.byte() * 8, h = 100 + in.byte() * 8;
        if (current) e.receive(current.get(), Event{kindHeartbeat, heartbeatMagic + side, w << 16 | h});
        break;
      }
      case 3: {  // a frame on a link that has been replaced or dropped
        uint8_t frame[9];
        for (uint8_t& b : frame) b = in.byte();
        if (stale && e.receive(stale.get(), decode(frame))) std::abort();
        break;
      }
      case 4: {  // a key here; some codes matter more than others
        static constexpr int32_t keys[] = {0x77 /* F8 */, 0x1B /* Esc */, 162, 163, 164, 165, 160, 65};
        const uint8_t b = in.byte();
        press(b & 0x80 ? keys[b & 7] : b, in.byte() & 1);
        break;
      }
      case 5:
        press(512 + in.byte() % 5, in.byte() & 1);
        break;
      case 6:
        e.action(in.byte() & 1);
        break;
      case 7:
        connect();
        break;
      case 8:
        if (current) e.dropIfCurrent(*current);
        break;
      case 9:  // the program ends: the engine goes off for good
        return false;
      case 10: {  // the pointer moves here, over the edge or not
        const int32_t dx = int8_t(in.byte()), dy = int8_t(in.byte());
        cursorX = std::clamp(cursorX + dx * 8, 0, 799);
        cursorY = std::clamp(cursorY + dy * 8, 0, 599);
        if (in.byte() & 1) e.rawMotion(dx, dy, false, readCursor);
        else e.hookMotion(cursorX, cursorY, readCursor, false);
        break;
      }
      case 11:  // time passes
        clock += std::chrono::milliseconds(in.byte());
        timer.fireAll();
        break;
      case 12:
        (void)e.heartbeat();
        break;
    }
    drain();
    return true;
  }

  // The injection queue's view of one step that began in mode `before`.
  void check(controlMode before, size_t from) {
    const controlMode after = e.snapshot().mode;
    const bool receiving = before == modeReceiving && after == modeReceiving;
    // A return over the edge puts this machine's pointer at the landing point;
    // the same step may take control again (F8 after the motion it flushed).
    const bool mayReturn = before == modeSending;
    int releases = 0, landings = 0;
    bool inputAfterRelease = false;
    for (size_t i = from; i < emitted.size(); ++i) {
      const Event& ev = emitted[i];
      if (isInput(ev.Kind) && !receiving) {
        if (ev.Kind != kindPosition || !mayReturn || ++landings > 1) std::abort();  // input outside receiving
        if (ev.A < 0 || ev.A >= 800 || ev.B < 0 || ev.B >= 600) std::abort();
      }
      if (ev.Kind == kindRelease) ++releases;
      else if (releases > 0 && isInput(ev.Kind)) inputAfterRelease = true;
    }
    if (before == modeReceiving && after != modeReceiving && (releases != 1 || inputAfterRelease)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cursorX = 400;
  cursorY = 300;
  harness h;
  h.e.resize(800, 600);
  h.e.enable(true);
  h.connect();
  script in(data, size);
  while (in.more()) {
    const controlMode before = h.e.snapshot().mode;
    const size_t from = h.emitted.size();
    if (!h.step(in)) break;
    h.check(before, from);
  }
  // Off (only the program's exit switches it off), every key let go:
  // nothing stays withheld, and nothing new is.
  const controlMode before = h.e.snapshot().mode;
  const size_t from = h.emitted.size();
  h.e.enable(false);
  h.check(before, from);
  for (int32_t code = 0; code < 517; code = code == 255 ? 512 : code + 1) h.press(code, false);
  for (int32_t code = 0; code < 517; code = code == 255 ? 512 : code + 1)
    for (const bool down : {true, false})
      if (h.e.capture(code >= 512 ? Event{kindButton, code - 512, down} : Event{kindKey, code, down})) std::abort();
  h.timer.fireAll();
  return 0;
}
