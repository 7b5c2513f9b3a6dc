// The peer's frames through the engine's receive in every engine state, as a
// script of steps read from the input: frames on the current link or a
// dropped one, frames with codes and values near their bounds, heartbeats
// that place the screens, local keys and buttons, the toggle and the
// restore, pointer moves over the shared edge (relative, absolute, through
// the hook with or without raw input, and bursts of large raw packets),
// connects, drops, time passing, a writer that stalls until the out queue is
// full, new settings, reports of failed attempts, pairing failures and the
// lock-out, speed steps, another screen size, the input going to another
// desktop or session and coming back, a wake from sleep, the program's exit.
// After every step:
//  - input reaches this machine's injection queue only while receiving, but
//    for one landing position when the pointer returns over the edge, 10
//    pixels inside the shared edge; a received key, button, move or wheel
//    frame is injected exactly as sent when its codes and values are in
//    range and refused otherwise; a received position lands on this screen
//    where the frame puts it, held inside the screen;
//  - every exit from receiving injects exactly one release, and nothing after it;
//  - a key or button whose press reached this machine is never withheld on
//    its release (it would stay down here); a fresh press while sending
//    reaches the peer unchanged, and so does its release while sending
//    lasts, unless the out queue was full: then it stays here and the link
//    is given up; F8, and Esc with a Ctrl and an Alt down, are the only
//    commands;
//  - input reaches the peer only while sending, each frame within what the
//    peer accepts, and raw motion is neither lost nor invented on the way;
//  - the take-over starts only from a motion over the edge the peer's
//    heartbeats name, with nothing held, and the peer's pointer lands 10
//    pixels inside its shared edge;
//  - the link the harness holds is current exactly while it is not done,
//    and frames on the one dropped before it change nothing;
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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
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
  bool idle() const { return due_.empty(); }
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

// What the peer accepts of a key, button, move or wheel frame (and what this
// side may send it): codes and states compared as unsigned.
bool inRange(const Event& ev) {
  const auto delta = [](int32_t v) { return v >= -32767 && v <= 32767; };
  switch (ev.Kind) {
    case kindKey:
      return uint32_t(ev.A) <= 255 && uint32_t(ev.B) <= 1;
    case kindButton:
      return uint32_t(ev.A) <= 4 && uint32_t(ev.B) <= 1;
    case kindMove:
    case kindWheel:
      return delta(ev.A) && delta(ev.B);
    default:
      return false;
  }
}

// A value near lo, hi or the middle between them (from four below to three
// above), or far outside.
int32_t nearBound(uint8_t b, int32_t lo, int32_t hi) {
  const int32_t offset = int32_t(b >> 2 & 7) - 4;
  switch (b & 3) {
    case 0:
      return lo + offset;
    case 1:
      return hi + offset;
    case 2:
      return lo + (hi - lo) / 2 + offset;
    default:
      return b & 0x80 ? INT32_MIN + 4 + offset : INT32_MAX - 4 + offset;
  }
}

// The along position mapped from a screen's length to another's, first
// pixel to first and last to last, to the nearest pixel.
int32_t mapped(int32_t v, int32_t from, int32_t to) {
  const int64_t span = from - 1;
  return int32_t((std::clamp<int64_t>(v, 0, span) * (to - 1) + span / 2) / span);
}

// The pointer speed a setting gives, in hundredths: 10..200, else 60.
int64_t speedInForce(int64_t setting) { return setting >= 10 && setting <= 200 ? setting : 60; }

constexpr int32_t keyF8 = 0x77, keyEsc = 0x1B;
constexpr int32_t keyLeftCtrl = 162, keyRightCtrl = 163, keyLeftAlt = 164, keyRightAlt = 165;
constexpr int32_t landingDepth = 10;  // pixels inside the edge the pointer enters
constexpr int32_t triggerDepth = 2;   // pixel lines at the edge that cross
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
  // Codes whose press was withheld here: their release goes to the peer
  // (while sending lasts), or nowhere.
  enum class keptAs : uint8_t { notKept, forwarded, kept };
  std::array<keptAs, 517> kept{};
  std::array<bool, 517> remoteDown{};  // pressed here by the peer's frames
  // The peer's screen and the side it lies on, as its heartbeats on the
  // current link placed them.
  int32_t side = 0, remoteW = 0, remoteH = 0;
  bool active = false;  // sending since a crossing: motion goes as positions
  struct motionAt {
    int32_t x, y, dx, dy;
  };
  std::optional<motionAt> moved;  // this step's motion, which may cross the edge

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
      // The link dropped before stays the stale one.
      current = std::move(l);
      side = remoteW = remoteH = 0;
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
    const size_t slot = size_t(code);
    const Event ev = code >= 512 ? Event{kindButton, code - 512, pressed} : Event{kindKey, code, pressed};
    const bool first = pressed && !down[slot];
    // The commands, on a first press while a link is up: F8, and Esc with a
    // Ctrl and an Alt down. Esc alone or with only one of them is a key.
    const bool ctrl = down[keyLeftCtrl] || down[keyRightCtrl], alt = down[keyLeftAlt] || down[keyRightAlt];
    const bool command = first && current && (code == keyF8 || (code == keyEsc && ctrl && alt));
    const bool fresh = first && !command;
    const controlMode before = e.snapshot().mode;
    const bool wasSending = before == modeSending;
    const bool full = current && current->queued() == quillmere::link::room;
    const keptAs was = kept[slot];
    down[slot] = pressed;
    const size_t from = emitted.size(), sentFrom = sent.size();
    const bool withheld = e.capture(ev);
    drain();
    const controlMode after = e.snapshot().mode;
    // What this event put on the link: the motion gathered before it, then itself.
    const std::span<const Event> out(sent.begin() + ptrdiff_t(sentFrom), sent.end());
    const bool keyOut =
        std::ranges::any_of(out, [](const Event& o) { return o.Kind == kindKey || o.Kind == kindButton; });
    // The motion gathered before it went out first, and brought the pointer home.
    const bool returned = emitted.size() > from && emitted.back().Kind == kindPosition;
    if (returned)
      for (keptAs& k : kept)
        if (k == keptAs::forwarded) k = keptAs::kept;
    if (!pressed) {
      if (withheld && passed[slot]) std::abort();  // it would stay down here
      passed[slot] = false;
      // A release withheld with its press; it goes to the peer while the
      // sending that forwarded the press lasts, and nowhere after it.
      if (was != keptAs::notKept && !withheld) std::abort();
      if (!full && was == keptAs::forwarded && !returned && (out.empty() || out.back() != ev)) std::abort();
      if (!full && keyOut && (was != keptAs::forwarded || returned)) std::abort();
      kept[slot] = keptAs::notKept;
      return;
    }
    if (!first) return;  // a repeat goes where its first press went
    if (!withheld) passed[slot] = true;
    else kept[slot] = fresh && wasSending && !returned ? keptAs::forwarded : keptAs::kept;
    // While sending, a fresh press goes to the peer, unless the out queue is
    // full: then it stays here and the link is given up.
    if (fresh && wasSending && full && (withheld || !current->done() || after != modeIdle)) std::abort();
    if (full) return;  // the link may be gone before the key is looked at
    if (command) {
      // F8 hands control over or back; Ctrl+Alt+Esc brings it here.
      const controlMode want = code == keyF8 && (!wasSending || returned) ? modeSending : modeLocal;
      if (!withheld || after != want) std::abort();
      return;
    }
    if (wasSending && !returned) {
      if (!withheld || after != modeSending || out.empty() || out.back() != ev) std::abort();
    } else if (withheld || keyOut || after != (returned ? modeLocal : before)) {
      std::abort();
    }
  }

  // A frame from the peer on the current link, as its reader hands it over:
  // one refused ends the link.
  void received(const Event& ev) {
    if (!current) return;
    if (ev.Kind == kindPosition) return position(ev);
    const controlMode before = e.snapshot().mode;
    const size_t from = emitted.size();
    const bool taken = e.receive(current.get(), ev);
    const controlMode after = e.snapshot().mode;
    const std::span<const Event> injected(emitted.begin() + ptrdiff_t(from), emitted.end());
    const bool receiving = before == modeReceiving;
    const bool releasedHere = injected.size() == 1 && injected[0].Kind == kindRelease;
    switch (ev.Kind) {
      case kindHeartbeat:
        if (!taken || !injected.empty() || after != before) std::abort();
        advertised(ev);
        break;
      case kindTakeControl:  // a repeated one releases what came before
        if (!taken || after != modeReceiving || (receiving ? !releasedHere : !injected.empty())) std::abort();
        remoteDown = {};
        break;
      case kindRelease:
        if (!taken || after != (receiving ? modeLocal : before) || (receiving ? !releasedHere : !injected.empty()))
          std::abort();
        remoteDown = {};
        break;
      case kindStopSending:
        if (!taken || !injected.empty() || after != (before == modeSending ? modeLocal : before)) std::abort();
        break;
      case kindKey:
      case kindButton:
      case kindMove:
      case kindWheel:
        // Ignored unless receiving; then replayed unchanged, or refused.
        if (after != before) std::abort();
        if (!receiving) {
          if (!taken || !injected.empty()) std::abort();
        } else if (taken != inRange(ev) || injected.size() != size_t(taken) || (taken && injected[0] != ev)) {
          std::abort();
        } else if (taken && ev.Kind != kindMove && ev.Kind != kindWheel) {
          remoteDown[size_t(ev.Kind == kindButton ? ev.A + 512 : ev.A)] = ev.B != 0;
        }
        break;
      default:
        if (taken || !injected.empty() || after != before) std::abort();
    }
    if (!taken) e.dropIfCurrent(*current);
  }

  // The peer's heartbeat, as the engine must read it: a valid size and a
  // side code in -2..2 place the peer's screen on the opposite side.
  void advertised(const Event& ev) {
    const int32_t w = ev.B >> 16, h = ev.B & 0xFFFF;
    const int64_t code = int64_t(ev.A) - heartbeatMagic;
    if (!validScreen(w, h) || code < -2 || code > 2) return;
    side = int32_t(-code);
    remoteW = w;
    remoteH = h;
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
    Config want = before;
    want.PointerSpeed = std::clamp<int64_t>(speedInForce(before.PointerSpeed) + step, 10, 200);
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
    moved = motionAt{x, y, x - cursorX, y - cursorY};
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
    kept = {};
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

  // Raw packets of one size, `count` in a row before the flush: a batch
  // that would pass a frame's bound goes out before it does. While sending
  // without a crossing, the moves the peer gets add up to the packets
  // scaled by the speed in force, but for the remainders below a pixel kept
  // before and after; under the hook's source they add up to nothing.
  void burst(int count, int32_t dx, int32_t dy) {
    const bool gathered = !timer.idle();  // motion may wait in the batch, or the probe may run
    const snapshotResult before = e.snapshot();
    const bool relative = before.mode == modeSending && !active;
    const sourceMode source = e.pointerSource();
    const int64_t speed = speedInForce(before.cfg.PointerSpeed);
    moved = motionAt{cursorX, cursorY, dx, dy};
    for (int i = 0; i < count; ++i) e.rawMotion(dx, dy, false, readCursor);
    timer.fireAll();
    drain();
    if (before.mode == modeSending && source == sourceAuto && (dx != 0 || dy != 0)) expectSource = sourceRaw;
    // A packet whose scaled step would not fit a frame is dropped whole.
    const bool fits = std::max(std::abs(dx), std::abs(dy)) * speed + 99 <= 3276799;
    if (gathered || !relative || !fits || e.snapshot().mode != modeSending || !current || stalled) return;
    int64_t sumX = 0, sumY = 0;
    for (const Event& ev : sent)
      if (ev.Kind == kindMove) {
        sumX += ev.A;
        sumY += ev.B;
      }
    const int64_t wantX = source == sourceCompat ? 0 : count * dx * speed;
    const int64_t wantY = source == sourceCompat ? 0 : count * dy * speed;
    if (std::abs(100 * sumX - wantX) > 198 || std::abs(100 * sumY - wantY) > 198) std::abort();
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
    switch (in.byte() % 28) {
      case 0:
      case 1: {  // a frame on the current link
        uint8_t frame[9];
        for (uint8_t& b : frame) b = in.byte();
        frame[0] %= 10;  // mostly the kinds there are
        received(decode(frame));
        break;
      }
      case 2: {  // a heartbeat placing the peer's screen
        const int32_t code = int32_t(in.byte() % 6) - 2;
        const int32_t w = 100 + in.byte() * 8, h = 100 + in.byte() * 8;
        received(Event{kindHeartbeat, heartbeatMagic + code, w << 16 | h});
        break;
      }
      case 3: {  // a frame on the link dropped before the current one: refused, changing nothing
        uint8_t frame[9];
        for (uint8_t& b : frame) b = in.byte();
        if (!stale) break;
        const snapshotResult before = e.snapshot();
        const size_t from = emitted.size(), queued = current ? current->queued() : 0;
        if (e.receive(stale.get(), decode(frame))) std::abort();
        const snapshotResult after = e.snapshot();
        if (after.mode != before.mode || after.status != before.status || emitted.size() != from ||
            (current && current->queued() != queued))
          std::abort();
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
          moved = motionAt{cursorX, cursorY, dx, dy};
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
      case 25: {  // an input frame with its codes and values near their bounds
        static constexpr frameKind kinds[] = {kindKey, kindButton, kindMove, kindWheel};
        const frameKind kind = kinds[in.byte() & 3];
        const bool motion = kind == kindMove || kind == kindWheel;
        const int32_t a = nearBound(in.byte(), motion ? -32767 : 0, motion ? 32767 : kind == kindKey ? 255 : 4);
        const int32_t b = nearBound(in.byte(), motion ? -32767 : 0, motion ? 32767 : 1);
        received(Event{kind, a, b});
        break;
      }
      case 26: {  // raw packets of one size in a row, then time passes
        static constexpr int32_t sizes[] = {16383, -16383, 32767, -32767, 9000, -1, 0, 1};
        const uint8_t n = in.byte(), d = in.byte();
        burst(2 + n % 16, sizes[d & 7], sizes[d >> 3 & 7]);
        break;
      }
      case 27: {  // the pointer put near a bound of this screen, as another program may put it
        const int32_t right = std::max(screenW - 1, 0), bottom = std::max(screenH - 1, 0);
        cursorX = std::clamp(nearBound(in.byte(), 0, right), 0, right);
        cursorY = std::clamp(nearBound(in.byte(), 0, bottom), 0, bottom);
        break;
      }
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
    // What the peer gets is what its frames may carry; a crossing is the
    // take-over followed at once by the landing on the peer's screen.
    bool tookOver = false, releaseSent = false;
    for (size_t i = 0; i < sent.size(); ++i) {
      const Event& ev = sent[i];
      if (ev.Kind == kindPosition) {
        if (i > 0 && sent[i - 1].Kind == kindTakeControl) {
          crossedTo(ev);
          tookOver = true;
        } else if (ev.A < 0 || ev.A >= remoteW || ev.B < 0 || ev.B >= remoteH) {
          std::abort();
        }
      } else if (isInput(ev.Kind) && !inRange(ev)) {
        std::abort();
      }
      releaseSent |= ev.Kind == kindRelease;
    }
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
        // 10 pixels inside the shared edge.
        const bool vertical = side == 2 || side == -2;
        const int32_t across = vertical ? ev.B : ev.A, size = vertical ? screenH : screenW;
        if (across != (side > 0 ? size - 1 - landingDepth : landingDepth)) std::abort();
      }
      if (ev.Kind == kindRelease) ++releases;
      else if (releases > 0 && isInput(ev.Kind)) inputAfterRelease = true;
    }
    if (before == modeReceiving && after != modeReceiving && (releases != 1 || inputAfterRelease)) std::abort();
    // The peer is told of the return while the link is up.
    if (landings > 0 && current && !releaseSent) std::abort();
    releasesReplayed = false;
    if (landings > 0 || before != modeSending) active = false;
    active |= tookOver;
    if (after != modeSending) {
      active = false;
      for (keptAs& k : kept)
        if (k == keptAs::forwarded) k = keptAs::kept;
    }
    if (after != modeReceiving) remoteDown = {};
    moved.reset();
  }

  // Control went over by a crossing, the peer's pointer put at `landed`.
  // Only a motion over the edge the heartbeats name, toward the peer, with
  // nothing held on either side, crosses; the pointer lands 10 pixels inside
  // the peer's shared edge, at the along position mapped onto its screen.
  void crossedTo(const Event& landed) {
    if (!moved || side == 0 || !validScreen(screenW, screenH) || !validScreen(remoteW, remoteH)) std::abort();
    if (std::ranges::any_of(down, std::identity{}) || std::ranges::any_of(remoteDown, std::identity{})) std::abort();
    const bool vertical = side == 2 || side == -2;
    const int32_t along = vertical ? moved->x : moved->y, across = vertical ? moved->y : moved->x;
    const int32_t delta = vertical ? moved->dy : moved->dx;
    const int32_t localAlong = vertical ? screenW : screenH, localAcross = vertical ? screenH : screenW;
    const int32_t remoteAlong = vertical ? remoteW : remoteH, remoteAcross = vertical ? remoteH : remoteW;
    if (along < 0 || along >= localAlong) std::abort();
    if (side > 0 ? delta <= 0 || across < localAcross - triggerDepth : delta >= 0 || across >= triggerDepth)
      std::abort();
    const int32_t a = mapped(along, localAlong, remoteAlong);
    const int32_t c = side > 0 ? landingDepth : remoteAcross - 1 - landingDepth;
    if (landed != (vertical ? Event{kindPosition, a, c} : Event{kindPosition, c, a})) std::abort();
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
  h.kept = {};  // off, the engine forgets what it withheld
  for (int32_t code = 0; code < 517; code = code == 255 ? 512 : code + 1) h.press(code, false);
  for (int32_t code = 0; code < 517; code = code == 255 ? 512 : code + 1)
    for (const bool down : {true, false})
      if (h.e.capture(code >= 512 ? Event{kindButton, code - 512, down} : Event{kindKey, code, down})) std::abort();
  h.timer.fireAll();
  return 0;
}
