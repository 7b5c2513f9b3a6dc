// The peer's frames through the engine's receive in every engine state, as a
// script of steps read from the input: frames on the current link or a
// replaced one, heartbeats that place the screens, local keys and buttons,
// the toggle and the restore, pointer moves over the shared edge (relative,
// absolute, through the hook with or without raw input), connects, drops,
// time passing, a writer that stalls until the out queue is full, new
// settings, reports of failed attempts, pairing failures and the lock-out,
// speed steps, another screen size, the input going to another desktop or
// session and coming back, a wake from sleep, the program's exit. After
// every step:
//  - input reaches this machine's injection queue only while receiving, but
//    for one landing position when the pointer returns over the edge; a
//    received position lands on this screen where the frame puts it, held
//    inside the screen;
//  - every exit from receiving injects exactly one release, and nothing after it;
//  - a key or button whose press reached this machine is never withheld on
//    its release (it would stay down here); a fresh press while sending
//    reaches it only when the out queue was full, and that drops the link;
//  - input reaches the peer only while sending;
//  - the link the harness holds is current exactly while it is not done;
//  - settings, status reports, pairing failures and speed steps change the
//    engine as their rules say, or not at all;
//  - when the input goes elsewhere the peer gets only releases (and, when
//    control comes back, the end of sending), and control stays where it was
//    unless it is taken back; when the input returns, this machine gets only
//    releases, and only after an absence; a wake from sleep ends the link.
// At the end, with the engine off and every key let go, no code is withheld.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine.h"
#include "script.h"

namespace {

using namespace quillmere;
using namespace std::chrono_literals;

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
int32_t screenW = 800, screenH = 600;  // this machine's screen, as last resized
bool readCursor(int32_t& x, int32_t& y) {
  x = cursorX;
  y = cursorY;
  return true;
}

bool isInput(frameKind k) {
  return k == kindKey || k == kindMove || k == kindButton || k == kindWheel || k == kindPosition;
}

bool validScreen(int32_t w, int32_t h) { return w >= 100 && w <= 32767 && h >= 100 && h <= 32767; }

constexpr int32_t keyF8 = 0x77, keyEsc = 0x1B;
constexpr auto lockout = std::chrono::seconds(60);
constexpr int lockoutFailures = 5;
const char* const saveError = "the disk is full";
// A heartbeat that places no screen: receive takes it exactly when the
// link it comes on is current, and changes nothing.
constexpr Event probeFrame{kindHeartbeat, 0, 0};

struct harness {
  scriptTimers timer;
  // Moved by the script alone, so that a run repeats exactly.
  timePoint clock = timePoint{} + std::chrono::hours(1);
  std::vector<Event> emitted;
  bool saveFails = false;
  std::optional<Config> saved;  // the last record handed to the writer
  engine e{engineDeps{[this](const Event& ev) { emitted.push_back(ev); },
                      [this](const Config& c) -> result<> {
                        if (saveFails) return fail(saveError);
                        saved = c;
                        return {};
                      },
                      [this] { return clock; }, timer,
                      [](std::shared_ptr<quillmere::link> l) { l->closeConnection(); }},
           Config{0, "192.168.1.20", "482916", false, 0}};
  std::shared_ptr<quillmere::link> current, stale;
  bool stalled = false;  // the writer takes nothing from the current link
  std::vector<Event> sent;  // what the writers took in this step
  // Codes whose press reached this machine and whose release has not come.
  std::array<bool, 517> passed{};
  std::array<bool, 517> down{};  // held here, as the harness pressed them
  std::optional<sourceMode> expectSource;  // what this step's motion makes the pointer's source
  // The pairing failures counted, and the time before which no attempt starts.
  int failures = 0;
  timePoint until{};
  bool away = false;              // the input is on another desktop or session
  bool releasesReplayed = false;  // this step gave the return's releases again

  // The settings for an attempt, which may start exactly when no link is up
  // and no lock-out holds.
  std::optional<Config> mayStart() {
    const bool idle = e.snapshot().mode == modeIdle;
    std::optional<Config> attempt = e.attemptSettings().settings;
    if (attempt.has_value() != (idle && clock >= until)) std::abort();
    return attempt;
  }

  void connect() {
    const std::optional<Config> attempt = mayStart();
    if (!attempt) return;
    auto l = std::make_shared<quillmere::link>([] {});
    if (e.accept(l, *attempt)) {
      stale = std::move(current);
      current = std::move(l);
      stalled = false;
      failures = 0;
      until = {};
    }
  }

  // Takes what the engine queued for the peer, as the writers would.
  void drain() {
    Event ev;
    for (const auto& l : {current, stale})
      if (l && !(l == current && stalled))
        while (l->wait(timePoint{}, ev) == quillmere::link::wake::event) sent.push_back(ev);
  }

  void press(int32_t code, bool pressed) {
    Event ev = code >= 512 ? Event{kindButton, code - 512, pressed} : Event{kindKey, code, pressed};
    const bool fresh = pressed && !down[size_t(code)] && code != keyF8 && code != keyEsc;
    const bool wasSending = e.snapshot().mode == modeSending;
    const bool full = current && current->queued() == quillmere::link::room;
    down[size_t(code)] = pressed;
    const size_t from = emitted.size();
    const bool withheld = e.capture(ev);
    // The motion gathered before it went out first, and brought the pointer home.
    const bool returned = emitted.size() > from && emitted.back().Kind == kindPosition;
    if (pressed) {
      if (!withheld) passed[size_t(code)] = true;
    } else {
      if (withheld && passed[size_t(code)]) std::abort();  // it would stay down here
      passed[size_t(code)] = false;
    }
    // While sending, a fresh press goes to the peer, unless the out queue is
    // full: then it stays here and the link is given up.
    if (fresh && wasSending && withheld == full && !returned) std::abort();
    if (fresh && wasSending && full && (!current->done() || e.snapshot().mode != modeIdle)) std::abort();
  }

  // A received position lands where the frame puts it, held inside this
  // screen; one off it, or with no screen size known here, is refused.
  void position(const Event& ev) {
    if (!current) return;
    const bool receiving = e.snapshot().mode == modeReceiving;
    const size_t from = emitted.size();
    const bool taken = e.receive(current.get(), ev);
    if (!receiving) {
      if (!taken || emitted.size() != from) std::abort();
      return;
    }
    const bool fits = validScreen(screenW, screenH) && ev.A >= 0 && ev.A < 32767 && ev.B >= 0 && ev.B < 32767;
    if (taken != fits) std::abort();
    if (!taken) {
      e.dropIfCurrent(*current);
      return;
    }
    const Event want{kindPosition, std::min(ev.A, screenW - 1), std::min(ev.B, screenH - 1)};
    if (emitted.size() != from + 1 || emitted.back() != want) std::abort();
  }

  Config otherSettings(const Config& cfg, uint8_t b) {
    Config c = cfg;
    if (b & 1) c.PointerSpeed += 1;
    else c.Host = c.Host == "10.0.0.7" ? "192.168.1.20" : "10.0.0.7";
    return c;
  }

  void configure(script& in) {
    static constexpr const char* hosts[] = {"192.168.1.20", "10.0.0.7", "8.8.8.8", " 10.0.0.7"};
    static constexpr const char* codes[] = {"482916", "135790", "12345", "48291x"};
    const uint8_t b = in.byte();
    const Config next{b >> 6, hosts[b & 3], codes[b >> 2 & 3], bool(b & 0x10), (b & 0x20) ? 150 : 0};
    saveFails = in.byte() & 1;
    const snapshotResult before = e.snapshot();
    saved.reset();
    const result<> r = e.configure(next);
    const bool usable = (b & 3) < 2 && (b >> 2 & 3) < 2;
    if (!usable || saveFails) {
      // Refused: nothing changes.
      if (r || r.error().text != (usable ? saveError : errBadSettings) || (!usable && saved)) std::abort();
      const snapshotResult after = e.snapshot();
      if (after.cfg != before.cfg || after.status != before.status || after.mode != before.mode) std::abort();
      return;
    }
    // Taken: saved as given, the link given up, the lock-out forgotten.
    const snapshotResult after = e.snapshot();
    if (!r || saved != next || after.cfg != next || after.status != statusConnecting || after.mode != modeIdle)
      std::abort();
    failures = 0;
    until = {};
  }

  // A failed attempt's report counts only for the settings in force and
  // while no link is up.
  void message(uint8_t b) {
    const snapshotResult before = e.snapshot();
    const Config settings = b & 2 ? otherSettings(before.cfg, b) : before.cfg;
    const std::string text = b & 4 ? std::string(statusCheckMac) : "无法连接 " + before.cfg.Host + " · 正在重试";
    e.message(settings, text);
    const snapshotResult after = e.snapshot();
    const bool counts = before.mode == modeIdle && settings == before.cfg;
    if (after.status != (counts ? text : before.status) || after.mode != before.mode) std::abort();
  }

  // An attempt whose pairing fails (made, as the loop makes them, only when
  // one may start): every counted failure holds the next attempt back by the
  // lock-out time, every fifth in a row also shows the lock-out text.
  void pairingFailed(uint8_t b) {
    if ((b & 4) && e.snapshot().mode != modeIdle) {
      // A report that comes while a link is up counts for nothing; the next
      // attempt shows it.
      e.pairingFailed(e.snapshot().cfg, lockout);
      return;
    }
    const std::optional<Config> settings = mayStart();
    if (!settings) return;
    const snapshotResult before = e.snapshot();
    // The settings may have been replaced while the attempt ran.
    const Config attempt = b & 2 ? otherSettings(*settings, b) : *settings;
    e.pairingFailed(attempt, lockout);
    const snapshotResult after = e.snapshot();
    if (before.mode != modeIdle || attempt != before.cfg) {
      if (after.status != before.status) std::abort();
      return;
    }
    until = clock + lockout;
    const bool lockedOut = ++failures == lockoutFailures;
    if (lockedOut) failures = 0;
    if (after.status != (lockedOut ? statusLockedOut : statusPairFailed)) std::abort();
  }

  void changeSpeed(script& in) {
    const int step = int8_t(in.byte());
    saveFails = in.byte() & 1;
    const Config before = e.snapshot().cfg;
    saved.reset();
    const result<int64_t> r = e.changeSpeed(step);
    const int64_t inForce = before.PointerSpeed >= 10 && before.PointerSpeed <= 200 ? before.PointerSpeed : 60;
    Config want = before;
    want.PointerSpeed = std::clamp<int64_t>(inForce + step, 10, 200);
    if (saveFails) {
      if (r || r.error().text != saveError || e.snapshot().cfg != before) std::abort();
      return;
    }
    if (!r || *r != want.PointerSpeed || saved != want || e.snapshot().cfg != want) std::abort();
  }

  void resize(script& in) {
    static constexpr int32_t sizes[] = {99, 100, 800, 1440, 32767, 32768, 0, 600};
    const uint8_t b = in.byte();
    screenW = b & 0x80 ? sizes[b & 7] : 100 + (b & 0x7F) * 16;
    const uint8_t c = in.byte();
    screenH = c & 0x80 ? sizes[c & 7] : 100 + (c & 0x7F) * 16;
    e.resize(screenW, screenH);
    if (validScreen(screenW, screenH)) {
      cursorX = std::min(cursorX, screenW - 1);
      cursorY = std::min(cursorY, screenH - 1);
    }
  }

  // A coordinate near one of the bounds a received position meets.
  static int32_t near(uint8_t b, int32_t size) {
    const int32_t around[] = {0, size - 1, size, 32766, 32767, -1, size / 2, INT32_MIN + 8};
    return around[b & 7] + (b & 0x80 ? int32_t(b >> 3 & 7) - 3 : 0);
  }

  // A hook move to 8 pixels per step from the pointer, which stays put when
  // the hook swallows it.
  void hookTo(int32_t dx, int32_t dy, bool rawRegistered) {
    const int32_t x = std::clamp(cursorX + dx * 8, 0, std::max(screenW - 1, 0));
    const int32_t y = std::clamp(cursorY + dy * 8, 0, std::max(screenH - 1, 0));
    if (!e.hookMotion(x, y, readCursor, rawRegistered)) {
      cursorX = x;
      cursorY = y;
    }
  }

  // The input goes to another desktop or session, where the hooks see
  // nothing: the user lets go of everything there.
  void inputAway(bool takeBack) {
    const controlMode before = e.snapshot().mode;
    const bool linked = current && !current->done();
    e.inputAway(takeBack);
    away = true;
    down = {};
    passed = {};
    drain();
    const controlMode after = e.snapshot().mode;
    if (takeBack ? after == modeSending || after == modeReceiving : after != before && current && !current->done())
      std::abort();
    // The peer gets releases, each at most once, and the end of sending.
    std::array<bool, 517> released{};
    bool ended = false;
    for (const Event& ev : sent) {
      if (ev.Kind == kindRelease) {
        ended = true;
        continue;
      }
      if (ev.Kind != kindKey && ev.Kind != kindButton) continue;
      const size_t code = size_t(ev.Kind == kindButton ? ev.A + 512 : ev.A);
      if (ev.B != 0 || ended || released[code]) std::abort();
      released[code] = true;
    }
    if (takeBack && before == modeSending && linked && !ended && !stalled) std::abort();
  }

  // The input is back: only releases are given again, and only once after
  // an absence.
  void inputBack() {
    const size_t from = emitted.size();
    e.inputBack();
    if (!away && emitted.size() != from) std::abort();
    away = false;
    std::array<bool, 517> released{};
    for (size_t i = from; i < emitted.size(); ++i) {
      const Event& ev = emitted[i];
      if ((ev.Kind != kindKey && ev.Kind != kindButton) || ev.B != 0) std::abort();
      const size_t code = size_t(ev.Kind == kindButton ? ev.A + 512 : ev.A);
      if (released[code]) std::abort();
      released[code] = true;
    }
    releasesReplayed = emitted.size() != from;
  }

  // A wake from sleep: the peer dropped the link long ago.
  void resumed() {
    e.resumed();
    if (e.snapshot().mode != modeIdle || (current && !current->done())) std::abort();
  }

  // After every step: the harness's link is current exactly while it is
  // not done (a full out queue, a bad frame or new settings drop it).
  void checkLink() {
    if (!current) return;
    if (e.receive(current.get(), probeFrame) == current->done()) std::abort();
    if (current->done()) {
      stale = std::move(current);
      stalled = false;
    }
  }

  // One step of the script; false once the program ends.
  bool step(script& in) {
    switch (in.byte() % 25) {
      case 0:
      case 1: {  // a frame on the current link
        uint8_t frame[9];
        for (uint8_t& b : frame) b = in.byte();
        frame[0] %= 10;  // mostly the kinds there are
        const Event ev = decode(frame);
        if (ev.Kind == kindPosition) position(ev);
        else if (current && !e.receive(current.get(), ev)) e.dropIfCurrent(*current);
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
        const sourceMode source = e.pointerSource();
        if (in.byte() & 1) {
          // The system has moved the pointer when the raw packet comes.
          cursorX = std::clamp(cursorX + dx * 8, 0, std::max(screenW - 1, 0));
          cursorY = std::clamp(cursorY + dy * 8, 0, std::max(screenH - 1, 0));
          e.rawMotion(dx, dy, false, readCursor);
          // The first relative packet while sending settles the source.
          if (source == sourceAuto && (dx != 0 || dy != 0)) expectSource = sourceRaw;
        } else {
          // No raw input: the hook is the source.
          hookTo(dx, dy, false);
          if (source != sourceRaw) expectSource = sourceCompat;
        }
        break;
      }
      case 11: {  // time passes: milliseconds, or whole seconds
        const uint8_t b = in.byte();
        clock += b & 0x80 ? std::chrono::milliseconds(std::chrono::seconds(b & 0x7F)) : std::chrono::milliseconds(b);
        timer.fireAll();
        break;
      }
      case 12:
        (void)e.heartbeat();
        break;
      case 13:  // the writer stalls while the queue fills to its room
        if (current) {
          while (current->put(Event{kindHeartbeat})) {
          }
          stalled = true;
        }
        break;
      case 14:
        stalled = false;
        break;
      case 15:
        configure(in);
        break;
      case 16:
        message(in.byte());
        break;
      case 17:
        pairingFailed(in.byte());
        break;
      case 18:
        changeSpeed(in);
        break;
      case 19:
        resize(in);
        break;
      case 20: {  // a position near the bounds
        const uint8_t a = in.byte(), b = in.byte();
        position(Event{kindPosition, near(a, screenW), near(b, screenH)});
        break;
      }
      case 21: {  // an absolute packet, or a hook move with raw input registered
        const int32_t dx = int8_t(in.byte()), dy = int8_t(in.byte());
        const sourceMode source = e.pointerSource();
        if (in.byte() & 1) {
          // Relative packets will not come: the hook is the source.
          e.rawMotion(dx, dy, true, readCursor);
          if (source == sourceAuto) expectSource = sourceCompat;
        } else {
          // Raw input may still come: the probe waits for it.
          hookTo(dx, dy, true);
        }
        break;
      }
      case 22:
        inputAway(in.byte() & 1);
        break;
      case 23:
        inputBack();
        break;
      case 24:
        resumed();
        break;
    }
    drain();
    return true;
  }

  // The injection queue's and the peer's view of one step that began in
  // mode `before`; `fresh` when the writer had taken everything before it.
  void check(controlMode before, size_t from, bool fresh, sourceMode sourceBefore) {
    checkLink();
    const controlMode after = e.snapshot().mode;
    // The pointer's source is chosen anew each time sending starts, and once
    // chosen it stays while sending lasts (a return over the edge ends it,
    // and F8 in the same step may start it again).
    const sourceMode source = e.pointerSource();
    const bool returned = std::any_of(emitted.begin() + ptrdiff_t(from), emitted.end(),
                                      [](const Event& ev) { return ev.Kind == kindPosition; });
    if (after != modeSending && source != sourceAuto) std::abort();
    if (before == modeSending && after == modeSending && !returned) {
      if (expectSource ? source != *expectSource : sourceBefore != sourceAuto && source != sourceBefore) std::abort();
    }
    expectSource.reset();
    if (fresh)
      for (const Event& ev : sent)
        if (isInput(ev.Kind) && before != modeSending && after != modeSending) std::abort();
    sent.clear();
    const bool receiving = before == modeReceiving && after == modeReceiving;
    // A return over the edge puts this machine's pointer at the landing point;
    // the same step may take control again (F8 after the motion it flushed).
    const bool mayReturn = before == modeSending;
    int releases = 0, landings = 0;
    bool inputAfterRelease = false;
    for (size_t i = from; i < emitted.size(); ++i) {
      const Event& ev = emitted[i];
      if (isInput(ev.Kind) && !receiving && !releasesReplayed) {
        if (ev.Kind != kindPosition || !mayReturn || ++landings > 1) std::abort();  // input outside receiving
        // On this screen, when its size is one (the landing is computed from it).
        if (validScreen(screenW, screenH) && (ev.A < 0 || ev.A >= screenW || ev.B < 0 || ev.B >= screenH))
          std::abort();
      }
      if (ev.Kind == kindRelease) ++releases;
      else if (releases > 0 && isInput(ev.Kind)) inputAfterRelease = true;
    }
    if (before == modeReceiving && after != modeReceiving && (releases != 1 || inputAfterRelease)) std::abort();
    releasesReplayed = false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cursorX = 400;
  cursorY = 300;
  screenW = 800;
  screenH = 600;
  harness h;
  h.e.resize(800, 600);
  h.e.enable(true);
  h.connect();
  script in(data, size);
  while (in.more()) {
    const controlMode before = h.e.snapshot().mode;
    const size_t from = h.emitted.size();
    const bool fresh = !h.current || h.current->queued() == 0;
    const sourceMode source = h.e.pointerSource();
    if (!h.step(in)) break;
    h.check(before, from, fresh, source);
  }
  // Off (only the program's exit switches it off), every key let go:
  // nothing stays withheld, and nothing new is.
  const controlMode before = h.e.snapshot().mode;
  const size_t from = h.emitted.size();
  h.e.enable(false);
  h.check(before, from, false, h.e.pointerSource());
  for (int32_t code = 0; code < 517; code = code == 255 ? 512 : code + 1) h.press(code, false);
  for (int32_t code = 0; code < 517; code = code == 255 ? 512 : code + 1)
    for (const bool down : {true, false})
      if (h.e.capture(code >= 512 ? Event{kindButton, code - 512, down} : Event{kindKey, code, down})) std::abort();
  h.timer.fireAll();
  return 0;
}
