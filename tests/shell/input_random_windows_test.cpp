// Randomised bad input on the Windows input path: hook records of any shape,
// raw-input packets of any size and type, and long runs of arbitrary events
// through the injector. Every run has a fixed seed, so a failure names its
// step and repeats exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pointer/pointer_windows.h"
#include "shell/capture_windows.h"
#include "support/windows/shell_fixture.h"

namespace quillmere {
namespace {

using test_support::engineAccess;
using test_support::sent;

constexpr int32_t int32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t frameDeltaLimit = 32767;  // motion and wheel values the peer accepts, either sign
constexpr int32_t positionLimit = 32767;    // exclusive bound of positions the peer accepts

// Fixed-seed choices. mt19937_64's output is fixed by the standard, unlike
// the library's distributions, so a seed means the same run everywhere.
class dice {
 public:
  explicit dice(uint64_t seed) : g_(seed) {}
  uint64_t bits() { return g_(); }
  uint32_t below(uint32_t n) { return uint32_t(g_() % n); }
  bool oneIn(uint32_t n) { return below(n) == 0; }
  template <class T, size_t N>
  T pick(const T (&from)[N]) {
    return from[below(uint32_t(N))];
  }

 private:
  std::mt19937_64 g_;
};

std::string show(const Event& ev) {
  return std::string(kindName(ev.Kind)) + "(" + std::to_string(ev.A) + ", " + std::to_string(ev.B) + ")";
}

bool inFrameDelta(int32_t v) { return v >= -frameDeltaLimit && v <= frameDeltaLimit; }

// What the hooks may hand to capture: sided modifier codes only, buttons
// 0..4, one wheel axis at a time, and only values the peer accepts.
testing::AssertionResult capturable(const Event& ev) {
  bool ok = false;
  switch (ev.Kind) {
    case kindKey:
      ok = ev.A >= 0 && ev.A <= 255 && !(ev.A >= VK_SHIFT && ev.A <= VK_MENU) && (ev.B == 0 || ev.B == 1);
      break;
    case kindButton: ok = ev.A >= 0 && ev.A <= 4 && (ev.B == 0 || ev.B == 1); break;
    case kindWheel: ok = (ev.A == 0 || ev.B == 0) && inFrameDelta(ev.A) && inFrameDelta(ev.B); break;
    default: break;
  }
  if (ok) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "malformed " << show(ev);
}

// What the peer takes while it receives; anything else ends the link.
testing::AssertionResult acceptedByPeer(const Event& ev) {
  switch (ev.Kind) {
    case kindTakeControl:
    case kindRelease:
    case kindStopSending: return testing::AssertionSuccess();
    case kindKey:
    case kindButton:
    case kindWheel: return capturable(ev);
    case kindMove:
      if (inFrameDelta(ev.A) && inFrameDelta(ev.B)) return testing::AssertionSuccess();
      break;
    case kindPosition:
      if (ev.A >= 0 && ev.A < positionLimit && ev.B >= 0 && ev.B < positionLimit)
        return testing::AssertionSuccess();
      break;
    default: break;
  }
  return testing::AssertionFailure() << "the peer would end the link on " << show(ev);
}

// ---- Random hook records ------------------------------------------------------------

// Hook codes: mostly HC_ACTION, otherwise anything a hook may be called with.
int anyHookCode(dice& d) {
  switch (d.below(4)) {
    case 0: return int(int32_t(d.bits()));
    case 1: return d.pick({-1, 1, 2, 3, int32Min, int32Max});
    default: return HC_ACTION;
  }
}

DWORD anyDword(dice& d) {
  if (d.oneIn(2)) return DWORD(d.bits());
  return d.pick({0x0u, 0x1u, 0x7Fu, 0x80u, 0xFFu, 0x100u, 0xFFFFu, 0x10000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu});
}

// Flags of any value, with the injected bit set about half the time.
DWORD anyFlags(dice& d, DWORD injected) {
  DWORD f = anyDword(d);
  return d.oneIn(2) ? f | injected : f & ~injected;
}

// dwExtraInfo: the marker now and then, values one bit away from it, anything.
ULONG_PTR anyExtra(dice& d) {
  switch (d.below(4)) {
    case 0: return injectedMarker;
    case 1: return injectedMarker ^ (ULONG_PTR(1) << d.below(64));
    case 2: return ULONG_PTR(d.bits());
    default: return 0;
  }
}

// Key codes over the whole 32-bit range, the generic modifiers (also with
// high bits above them) and every byte value.
DWORD anyVk(dice& d) {
  switch (d.below(4)) {
    case 0: return anyDword(d);
    case 1: return d.pick({0x10u, 0x11u, 0x12u, 0x110u, 0x80000011u, 0xFFFFFF12u, 0x100u, 0x1A0u});
    default: return d.below(256);
  }
}

KBDLLHOOKSTRUCT anyKeyRecord(dice& d) {
  KBDLLHOOKSTRUCT r{};
  r.vkCode = anyVk(d);
  r.scanCode = d.oneIn(2) ? d.pick({0x36u, 0x2Au, 0x1Du, 0x38u}) : anyDword(d);
  r.flags = anyFlags(d, LLKHF_INJECTED);
  r.time = anyDword(d);
  r.dwExtraInfo = anyExtra(d);
  return r;
}

// Messages of the mouse range, its neighbours, and any value at all.
WPARAM anyMouseMessage(dice& d) {
  switch (d.below(4)) {
    case 0: return WPARAM(d.bits());
    case 1: return d.pick({WPARAM(0), WPARAM(0x01FF), WPARAM(0x020F), WPARAM(0x02A3), WPARAM(0x100000201)});
    default: return 0x0200 + d.below(16);
  }
}

// The high word carries the wheel delta or the extra button's number.
DWORD anyMouseData(dice& d) {
  DWORD high = d.oneIn(3) ? DWORD(d.bits() & 0xFFFF)
                          : d.pick({0x0u, 0x1u, 0x2u, 0x3u, 0x78u, 0xFF88u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu});
  return high << 16 | DWORD(d.bits() & 0xFFFF);
}

// Screen points over a desk of several monitors.
POINT anyPoint(dice& d) { return {LONG(d.below(20000)) - 10000, LONG(d.below(20000)) - 10000}; }

MSLLHOOKSTRUCT anyMouseRecord(dice& d) {
  MSLLHOOKSTRUCT r{};
  r.pt = anyPoint(d);
  r.mouseData = anyMouseData(d);
  r.flags = anyFlags(d, LLMHF_INJECTED);
  r.time = anyDword(d);
  r.dwExtraInfo = anyExtra(d);
  return r;
}

std::string describe(int step, int code, const KBDLLHOOKSTRUCT& r) {
  char text[160];
  std::snprintf(text, sizeof text, "step %d: code %d vk 0x%lx scan 0x%lx flags 0x%lx extra 0x%llx", step, code,
                r.vkCode, r.scanCode, r.flags, static_cast<unsigned long long>(r.dwExtraInfo));
  return text;
}

std::string describe(int step, int code, WPARAM message, const MSLLHOOKSTRUCT& r) {
  char text[192];
  std::snprintf(text, sizeof text, "step %d: code %d message 0x%llx data 0x%lx flags 0x%lx extra 0x%llx", step,
                code, static_cast<unsigned long long>(message), r.mouseData, r.flags,
                static_cast<unsigned long long>(r.dwExtraInfo));
  return text;
}

bool ours(const KBDLLHOOKSTRUCT& r) { return (r.flags & LLKHF_INJECTED) || r.dwExtraInfo == injectedMarker; }
bool ours(const MSLLHOOKSTRUCT& r) { return (r.flags & LLMHF_INJECTED) || r.dwExtraInfo == injectedMarker; }

TEST(RandomHookRecords, KeyRecordsGiveWellFormedKeysOrPass) {
  dice d(0x4B4559);
  for (int i = 0; i < 100000; ++i) {
    const int code = anyHookCode(d);
    const KBDLLHOOKSTRUCT r = anyKeyRecord(d);
    // Only HC_ACTION comes with a record; any other code may come with none.
    const std::optional<Event> ev = keyEvent(code, code == HC_ACTION ? &r : nullptr);
    if (code != HC_ACTION || ours(r)) {
      ASSERT_EQ(ev, std::nullopt) << describe(i, code, r);
      continue;
    }
    // Virtual-key codes are bytes; anything wider is no key the peer knows.
    ASSERT_EQ(ev.has_value(), r.vkCode <= 0xFF) << describe(i, code, r);
    if (!ev) continue;
    ASSERT_TRUE(capturable(*ev)) << describe(i, code, r);
    ASSERT_EQ(ev->B, (r.flags & LLKHF_UP) ? 0 : 1) << describe(i, code, r);
    // Only the generic modifiers change code, each to one of its two sides.
    const int32_t a = ev->A;
    switch (r.vkCode) {
      case VK_SHIFT: ASSERT_TRUE(a == VK_LSHIFT || a == VK_RSHIFT) << describe(i, code, r); break;
      case VK_CONTROL: ASSERT_TRUE(a == VK_LCONTROL || a == VK_RCONTROL) << describe(i, code, r); break;
      case VK_MENU: ASSERT_TRUE(a == VK_LMENU || a == VK_RMENU) << describe(i, code, r); break;
      default: ASSERT_EQ(a, int32_t(r.vkCode)) << describe(i, code, r);
    }
  }
}

TEST(RandomHookRecords, MouseRecordsGiveWellFormedEventsOrPass) {
  dice d(0x4D4F555345);
  std::set<std::string> reached;  // the outcomes the generators led to
  for (int i = 0; i < 100000; ++i) {
    const int code = anyHookCode(d);
    const WPARAM message = anyMouseMessage(d);
    const MSLLHOOKSTRUCT r = anyMouseRecord(d);
    const mouseAction act = mouseEvent(code, message, code == HC_ACTION ? &r : nullptr);
    if (code != HC_ACTION || ours(r)) {
      ASSERT_EQ(int(act.what), int(mouseAction::verdict::passOn)) << describe(i, code, message, r);
      continue;
    }
    ASSERT_EQ(act.what == mouseAction::verdict::move, message == WM_MOUSEMOVE) << describe(i, code, message, r);
    if (act.what != mouseAction::verdict::capture) {
      reached.insert(act.what == mouseAction::verdict::move ? "move" : "pass");
      continue;
    }
    ASSERT_TRUE(capturable(act.ev)) << describe(i, code, message, r);
    reached.insert(kindName(act.ev.Kind));
    const int32_t high = int16_t(HIWORD(r.mouseData));
    const int32_t wheel = std::clamp(high, -frameDeltaLimit, frameDeltaLimit);
    const bool down = message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_MBUTTONDOWN ||
                      message == WM_XBUTTONDOWN;
    switch (message) {
      case WM_MOUSEWHEEL: ASSERT_EQ(act.ev, (Event{kindWheel, 0, wheel})) << describe(i, code, message, r); break;
      case WM_MOUSEHWHEEL: ASSERT_EQ(act.ev, (Event{kindWheel, wheel, 0})) << describe(i, code, message, r); break;
      case WM_XBUTTONDOWN:
      case WM_XBUTTONUP:
        ASSERT_EQ(act.ev, (Event{kindButton, int32_t(HIWORD(r.mouseData)) + 2, down ? 1 : 0}))
            << describe(i, code, message, r);
        break;
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
      case WM_MBUTTONDOWN:
      case WM_MBUTTONUP:
        ASSERT_EQ(act.ev.Kind, kindButton) << describe(i, code, message, r);
        ASSERT_EQ(act.ev.B, down ? 1 : 0) << describe(i, code, message, r);
        break;
      default: FAIL() << "double clicks and unnamed messages pass: " << describe(i, code, message, r);
    }
  }
  EXPECT_EQ(reached, (std::set<std::string>{"pass", "move", "kindButton", "kindWheel"}));
}

// Records no real device sends, each with the one outcome that keeps the
// link alive: the peer ends it on a key beyond 255, a button beyond 4 or a
// wheel delta beyond ±32767.
TEST(RandomHookRecords, RecordsBeyondWhatAFrameCarries) {
  const struct {
    const char* name;
    DWORD vk;
    std::optional<Event> want;
  } keys[] = {
      {"code 256", 0x100, std::nullopt},
      {"code 0x141 is no 'A'", 0x141, std::nullopt},
      {"code 0x110 is no Shift", 0x110, std::nullopt},
      {"all bits", 0xFFFFFFFF, std::nullopt},
      {"255 is a key", 0xFF, Event{kindKey, 0xFF, 1}},
  };
  for (const auto& c : keys) {
    KBDLLHOOKSTRUCT r{c.vk, 0x2A, 0, 0, 0};
    EXPECT_EQ(keyEvent(HC_ACTION, &r), c.want) << c.name;
  }
  const struct {
    const char* name;
    WPARAM message;
    DWORD data;
    decltype(mouseAction::what) what;
    Event ev;
  } mice[] = {
      {"extra button 0 is no middle button", WM_XBUTTONDOWN, 0x00000000, mouseAction::verdict::passOn, {}},
      {"extra button 3", WM_XBUTTONDOWN, 0x00030000, mouseAction::verdict::passOn, {}},
      {"extra button 0xFFFF", WM_XBUTTONUP, 0xFFFF0000, mouseAction::verdict::passOn, {}},
      {"wheel down by 32768", WM_MOUSEWHEEL, 0x80000000, mouseAction::verdict::capture, {kindWheel, 0, -32767}},
      {"wheel left by 32768", WM_MOUSEHWHEEL, 0x80000000, mouseAction::verdict::capture, {kindWheel, -32767, 0}},
      {"wheel down by 32767", WM_MOUSEWHEEL, 0x80010000, mouseAction::verdict::capture, {kindWheel, 0, -32767}},
      {"wheel up by 32767", WM_MOUSEWHEEL, 0x7FFF0000, mouseAction::verdict::capture, {kindWheel, 0, 32767}},
  };
  for (const auto& c : mice) {
    MSLLHOOKSTRUCT r{{0, 0}, c.data, 0, 0, 0};
    mouseAction got = mouseEvent(HC_ACTION, c.message, &r);
    EXPECT_EQ(int(got.what), int(c.what)) << c.name;
    if (c.what == mouseAction::verdict::capture) {
      EXPECT_EQ(got.ev, c.ev) << c.name;
    }
  }
}

// ---- The hook procedures and raw packets against an engine -----------------------------

// The cursor as the seam reports it, and how often it was read.
struct cursorSeam {
  bool readable = true;
  POINT at{960, 540};
  int reads = 0;
} cursorWorld;

BOOL WINAPI seamCursor(LPPOINT at) {
  ++cursorWorld.reads;
  if (!cursorWorld.readable) return FALSE;
  *at = cursorWorld.at;
  return TRUE;
}

// The bytes and the result the raw-input seam hands out.
struct packetSeam {
  UINT returned = sizeof(RAWINPUT);
  RAWINPUT packet{};
} packetWorld;

UINT WINAPI seamPacket(HRAWINPUT, UINT command, LPVOID data, PUINT size, UINT headerSize) {
  if (command != RID_INPUT || headerSize != sizeof(RAWINPUTHEADER) || *size != sizeof(RAWINPUT)) {
    ADD_FAILURE() << "asked for command " << command << ", header " << headerSize << ", room " << *size;
    return UINT(-1);
  }
  std::memcpy(data, &packetWorld.packet, sizeof(RAWINPUT));
  return packetWorld.returned;
}

constexpr size_t codeRoom = 517;  // keys 0..255, buttons 512..516
int32_t codeOf(const Event& ev) { return ev.Kind == kindKey ? ev.A : 512 + ev.A; }

// Everything in the engine that a hook call or a raw packet could change.
struct engineView {
  bool sending, receiving, armed, active, linked;
  size_t onLink, injected;
  std::bitset<codeRoom> held, swallowed, forwarded;
  sourceMode mode;
  int32_t fractionX, fractionY, dx, dy, probeX, probeY;
  timerId flush, probe;
  int cursorReads;
  bool operator==(const engineView&) const = default;
};

// A connected, ready engine beside a 1440 x 900 Mac on the right of a
// 1920 x 1080 screen, reading the mouse through the seams.
class EngineFed : public test_support::ownerTest {
 protected:
  EngineFed() : saved_(mouseReading) {
    mouseReading = {seamPacket, seamCursor};
    cursorWorld = {};
    packetWorld = {};
    rawInput(true);
    t.connect();
    engineAccess a(t.e);
    a.setEdge({.local = {1920, 1080}, .remote = {1440, 900}, .side = sideRight});
  }
  ~EngineFed() override {
    mouseReading = saved_;
    // Wake-ups for released input went to this thread's queue (no window).
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
  }

  engineView view() {
    engineAccess a(t.e);
    engineView v{};
    v.sending = a.sending();
    v.receiving = a.receiving();
    v.armed = a.edge().armed;
    v.active = a.edge().active;
    v.linked = a.peer() != nullptr;
    v.onLink = a.peer() ? a.peer()->queued() : 0;
    v.injected = t.injections.size();
    for (int32_t code = 0; code < int32_t(codeRoom); ++code) {
      v.held[size_t(code)] = a.held().has(code);
      v.swallowed[size_t(code)] = a.swallowed().has(code);
      v.forwarded[size_t(code)] = a.swallowed().forwarded(code);
    }
    const pointerState& p = a.pointer();
    v.mode = p.mode;
    v.fractionX = p.fractionX;
    v.fractionY = p.fractionY;
    v.dx = p.dx;
    v.dy = p.dy;
    v.probeX = p.probeX;
    v.probeY = p.probeY;
    v.flush = p.flush;
    v.probe = p.probe;
    v.cursorReads = cursorWorld.reads;
    return v;
  }

  // The Pipeline's collected motion and remainders stay within their ranges.
  testing::AssertionResult pointerBounded() {
    engineAccess a(t.e);
    const pointerState& p = a.pointer();
    if (inFrameDelta(p.dx) && inFrameDelta(p.dy) && p.fractionX >= -99 && p.fractionX <= 99 &&
        p.fractionY >= -99 && p.fractionY <= 99)
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "collected (" << p.dx << ", " << p.dy << "), remainders ("
                                         << p.fractionX << ", " << p.fractionY << ")";
  }

  std::shared_ptr<link> peer() {
    engineAccess a(t.e);
    return a.peer();
  }

 private:
  mouseReaders saved_;
};

// A key record as a keyboard sends it: often the key of the last one again
// (held keys repeat their down), a few keys that matter (F8, Esc, the
// modifiers), sometimes any byte.
KBDLLHOOKSTRUCT cleanKeyRecord(dice& d, DWORD lastVk) {
  KBDLLHOOKSTRUCT r{};
  r.vkCode = d.oneIn(3)   ? lastVk
             : d.oneIn(4) ? d.below(256)
                          : d.pick({DWORD(VK_F8), DWORD(VK_ESCAPE), DWORD(VK_SHIFT), DWORD(VK_CONTROL), DWORD(VK_MENU),
                                  DWORD(VK_LCONTROL), DWORD(VK_RMENU), DWORD('A'), DWORD('B'), DWORD(VK_LWIN)});
  r.scanCode = d.pick({0x36u, 0x2Au, 0x1Du, 0x0u});
  r.flags = (d.oneIn(2) ? LLKHF_UP : 0) | (d.oneIn(3) ? LLKHF_EXTENDED : 0);
  if (d.oneIn(4)) r.dwExtraInfo = ULONG_PTR(d.bits());  // another program's tag, never the marker
  if (r.dwExtraInfo == injectedMarker) r.dwExtraInfo = 0;
  return r;
}

// A mouse record as a mouse sends it, moves mostly, often near the shared edge.
MSLLHOOKSTRUCT cleanMouseRecord(dice& d, WPARAM& message) {
  message = d.oneIn(2) ? WPARAM(WM_MOUSEMOVE) : WPARAM(0x0201 + d.below(14));
  MSLLHOOKSTRUCT r{};
  r.pt = d.oneIn(2) ? POINT{LONG(1900 + d.below(30)), LONG(d.below(1080))}
                    : POINT{LONG(d.below(1920)), LONG(d.below(1080))};
  const DWORD high = message == WM_XBUTTONDOWN || message == WM_XBUTTONUP
                         ? 1 + d.below(2)
                         : d.pick({0x78u, 0xFF88u, 0xF0u, 0x0u, 0x8000u, 0x7FFFu});
  r.mouseData = high << 16;
  return r;
}

// The release record of a key or button code, as its device sends it.
struct release {
  WPARAM message;
  KBDLLHOOKSTRUCT key;
  MSLLHOOKSTRUCT mouse;
};
release releaseOf(int32_t code) {
  static constexpr WPARAM ups[] = {WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP, WM_XBUTTONUP, WM_XBUTTONUP};
  if (code < 256) return {WM_KEYUP, {DWORD(code), 0, LLKHF_UP, 0, 0}, {}};
  const int32_t b = code - 512;
  return {ups[b], {}, {{960, 540}, b >= 3 ? DWORD(b - 2) << 16 : 0, 0, 0, 0}};
}

// A release the local system waits for (its press got through) is never
// swallowed, and a key or button forwarded to the peer is let go there before
// control comes home, whatever the records, hot keys, crossings and
// hand-overs in between.
TEST_F(EngineFed, HookProceduresBalanceEveryKeyOnBothMachines) {
  // With no hook installed, what passing on returns; it must differ from swallowing.
  const LRESULT passedOn = next(HC_ACTION, WM_KEYDOWN, 0);
  ASSERT_NE(passedOn, 1);
  dice d(0x484F4F4B);
  std::bitset<codeRoom> systemDown, peerDown;
  int crossings = 0;
  DWORD lastVk = 'A';

  // Every event on the link must be one the peer takes; a new sending period
  // finds the peer holding nothing from the last one.
  auto drainLink = [&](const std::string& what) -> testing::AssertionResult {
    std::shared_ptr<link> l = peer();
    Event ev;
    while (l && l->queued() > 0 && l->wait(timePoint{}, ev) == link::wake::event) {
      if (auto ok = acceptedByPeer(ev); !ok) return ok << " after " << what;
      switch (ev.Kind) {
        case kindKey:
        case kindButton: peerDown[size_t(codeOf(ev))] = ev.B != 0; break;
        case kindTakeControl:
          if (peerDown.any())
            return testing::AssertionFailure() << "control taken with the peer holding " << peerDown.to_string()
                                                 << " after " << what;
          break;
        case kindRelease: peerDown.reset(); break;
        default: break;
      }
    }
    return testing::AssertionSuccess();
  };

  // Runs one hook call on `record` and follows what the local system and the
  // peer get to see. `mapped` is what the mapping makes of the record.
  auto feed = [&](auto hook, int code, WPARAM message, const void* record, bool passes,
                  std::optional<Event> mapped, const std::string& what, LRESULT& result) -> testing::AssertionResult {
    const engineView before = view();
    result = hook(code, message, reinterpret_cast<LPARAM>(record));
    if (passes) {
      if (result != passedOn) return testing::AssertionFailure() << "not passed on: " << what;
      if (view() != before) return testing::AssertionFailure() << "the engine saw a passed record: " << what;
    }
    if (result != 1 && result != passedOn) return testing::AssertionFailure() << "hook result " << result;
    if (mapped && (mapped->Kind == kindKey || mapped->Kind == kindButton)) {
      const size_t c = size_t(codeOf(*mapped));
      if (mapped->B == 0 && systemDown[c] && result == 1)
        return testing::AssertionFailure() << "a release the system waits for was swallowed: " << what;
      if (result != 1) systemDown[c] = mapped->B != 0;
    }
    if (!before.active && view().active) ++crossings;
    if (auto ok = drainLink(what); !ok) return ok;
    if (!peer()) return testing::AssertionFailure() << "the link was dropped after " << what;
    if (auto ok = pointerBounded(); !ok) return ok << " after " << what;
    return testing::AssertionSuccess();
  };
  auto feedKey = [&](int code, WPARAM message, const KBDLLHOOKSTRUCT& r, int step, LRESULT& result) {
    const std::optional<Event> ev = keyEvent(code, &r);
    return feed(keyHook, code, message, &r, !ev, ev, describe(step, code, r), result);
  };
  auto feedMouse = [&](int code, WPARAM message, const MSLLHOOKSTRUCT& r, int step, LRESULT& result) {
    const mouseAction act = mouseEvent(code, message, &r);
    std::optional<Event> ev;
    if (act.what == mouseAction::verdict::capture) ev = act.ev;
    return feed(mouseProc, code, message, &r, act.what == mouseAction::verdict::passOn, ev, describe(step, code, message, r),
                result);
  };
  auto letGo = [&](int32_t c, int step, LRESULT& result) {
    const release r = releaseOf(c);
    return c < 256 ? feedKey(HC_ACTION, r.message, r.key, step, result)
                   : feedMouse(HC_ACTION, r.message, r.mouse, step, result);
  };

  for (int i = 0; i < 30000; ++i) {
    LRESULT result;
    if (d.oneIn(400)) {
      // The Mac takes control, or gives it back, by itself: it knows what it let go.
      ASSERT_TRUE(t.e.receive(peer().get(), Event{d.oneIn(2) ? kindTakeControl : kindRelease}));
      peerDown.reset();
    }
    if (d.oneIn(500)) {
      engineAccess a(t.e);
      a.setSpeed(d.pick({0, 10, 60, 100, 200, 250}));
    }
    if (d.oneIn(50)) {
      // Hands off the keyboard and the buttons, so the pointer may cross.
      const std::bitset<codeRoom> held = view().held;
      for (int32_t c = 0; c < int32_t(codeRoom); ++c) {
        if (held[size_t(c)]) {
          ASSERT_TRUE(letGo(c, i, result));
        }
      }
    }
    cursorWorld.readable = !d.oneIn(10);
    cursorWorld.at = d.oneIn(2) ? POINT{LONG(1910 + d.below(10)), LONG(d.below(1080))}
                                : POINT{LONG(d.below(1920)), LONG(d.below(1080))};
    const bool wild = d.oneIn(4);
    const int code = wild ? anyHookCode(d) : HC_ACTION;
    if (d.below(3) != 0) {
      const KBDLLHOOKSTRUCT r = wild ? anyKeyRecord(d) : cleanKeyRecord(d, lastVk);
      if (!wild) lastVk = r.vkCode;
      const WPARAM message = d.pick({WPARAM(WM_KEYDOWN), WPARAM(WM_KEYUP), WPARAM(WM_SYSKEYDOWN),
                                     WPARAM(WM_SYSKEYUP), WPARAM(d.bits())});
      ASSERT_TRUE(feedKey(code, message, r, i, result));
    } else {
      WPARAM message = 0;
      const MSLLHOOKSTRUCT r = wild ? anyMouseRecord(d) : cleanMouseRecord(d, message);
      if (wild) message = anyMouseMessage(d);
      ASSERT_TRUE(feedMouse(code, message, r, i, result));
    }
  }
  EXPECT_GT(crossings, 0) << "no run over the shared edge";

  // Whatever state the run ended in, each release the system still waits for
  // gets through to it.
  const std::bitset<codeRoom> stillDown = systemDown;
  for (int32_t c = 0; c < int32_t(codeRoom); ++c) {
    LRESULT result;
    if (stillDown[size_t(c)]) {
      ASSERT_TRUE(letGo(c, -1, result));
    }
  }
  EXPECT_FALSE(systemDown.any());
  // Control comes home: whatever went to the peer is let go there.
  t.e.action(true);
  ASSERT_TRUE(drainLink("the hand-back"));
  EXPECT_FALSE(peerDown.any()) << "the peer still holds " << peerDown.to_string();
}

// Only a 48-byte mouse packet with a 48-byte header reaches the Pipeline or
// the edge test; every other read leaves the engine and the cursor untouched.
TEST_F(EngineFed, OnlyTheExactRawPacketIsUsed) {
  dice d(0x524157);
  for (int i = 0; i < 20000; ++i) {
    const int where = int(d.below(3));  // local, sending, receiving
    using control = test_support::testEngine::control;
    t.moveControl(where == 1 ? control::sending : where == 2 ? control::receiving : control::local);
    // The hand-offs' releases and their wake-ups (no window): not this test's.
    for (Event ev; t.injections.take(ev);) {
    }
    for (MSG m; PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);) {
    }
    {
      engineAccess a(t.e);
      crossing c = a.edge();
      c.armed = false;
      a.setEdge(c);
      a.setPointer({});
      a.setSpeed(d.pick({0, 10, 60, 200}));
    }
    unsigned char bytes[sizeof(RAWINPUT)];
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(d.bits());
    RAWINPUT& p = packetWorld.packet;
    std::memcpy(&p, bytes, sizeof p);
    p.header.dwType = d.oneIn(4) ? DWORD(d.bits())
                                 : d.pick({DWORD(RIM_TYPEMOUSE), DWORD(RIM_TYPEMOUSE), DWORD(RIM_TYPEKEYBOARD),
                                           DWORD(RIM_TYPEHID), DWORD(3)});
    p.header.dwSize = d.oneIn(4) ? DWORD(d.bits())
                                 : d.pick({48u, 48u, 0u, 24u, 40u, 47u, 49u, 56u, 0xFFFFFFFFu});
    RAWMOUSE& m = p.data.mouse;
    if (d.oneIn(2)) m.usFlags = d.pick({USHORT(0), USHORT(MOUSE_MOVE_ABSOLUTE), USHORT(MOUSE_VIRTUAL_DESKTOP)});
    const LONG motion[] = {0, 0, 1, -1, 7, 32767, -32767, 32768, -32768, int32Min, int32Max};
    if (!d.oneIn(4)) m.lLastX = d.pick(motion);
    if (!d.oneIn(4)) m.lLastY = d.pick(motion);
    packetWorld.returned = d.oneIn(4) ? UINT(d.bits())
                                      : d.pick({48u, 48u, 48u, 0u, 24u, 40u, 47u, 49u, 96u, 0xFFFFFFFFu});
    cursorWorld.readable = !d.oneIn(5);
    cursorWorld.at = {LONG(d.below(1920)), LONG(d.below(1080))};
    cursorWorld.reads = 0;

    const engineView before = view();
    owner().input().readMouse(reinterpret_cast<HRAWINPUT>(uintptr_t(d.bits())));
    char what[160];
    std::snprintf(what, sizeof what, "step %d: returned %u type %lu size %lu flags 0x%x motion (%ld, %ld) state %d",
                  i, packetWorld.returned, p.header.dwType, p.header.dwSize, m.usFlags, m.lLastX, m.lLastY, where);

    const bool exact = packetWorld.returned == sizeof(RAWINPUT) && p.header.dwType == RIM_TYPEMOUSE &&
                       p.header.dwSize == sizeof(RAWINPUT);
    if (!exact) {
      ASSERT_EQ(view(), before) << what;
      continue;
    }
    // The exact form is used: relative motion while not sending tests the
    // edge, which reads the cursor once; while sending an absolute packet or
    // a delta in range settles the source.
    const bool absolute = (m.usFlags & MOUSE_MOVE_ABSOLUTE) != 0;
    const bool still = m.lLastX == 0 && m.lLastY == 0;
    ASSERT_EQ(cursorWorld.reads, where != 1 && !absolute && !still ? 1 : 0) << what;
    if (where == 1) {
      const bool settles = absolute || (!still && inFrameDelta(m.lLastX) && inFrameDelta(m.lLastY));
      ASSERT_EQ(view().mode != sourceAuto, settles) << what;
    }
    ASSERT_TRUE(pointerBounded()) << what;
  }
}

// ---- Arbitrary events through the injector ---------------------------------------------------

// A made-up keyboard layout: any scan code, with the extended prefix 0xE0,
// the 0xE1 prefix, junk or nothing in the high byte.
std::array<UINT, 256> layout;
UINT WINAPI seamLayout(UINT code, UINT mapType) {
  EXPECT_EQ(mapType, UINT(MAPVK_VK_TO_VSC_EX));
  EXPECT_TRUE(code >= 1 && code <= 255) << "scan code asked for " << code;
  return layout[code & 0xFF];
}

struct {
  int w, h;
} screenNow;
int WINAPI seamScreen(int index) {
  return index == SM_CXSCREEN ? screenNow.w : index == SM_CYSCREEN ? screenNow.h : 0;
}

int32_t anyValue(dice& d) {
  switch (d.below(4)) {
    case 0: return int32_t(d.bits());
    case 1: return d.pick({int32Min, int32Max, -1, 0, 255, 256, 5, -120, 120, 0x10, 0xA0});
    case 2: return d.pick({0x41, 0x42, 0xA2, 0xA5, 1, 255, 0x5B});  // a few keys, again and again
    default: return int32_t(d.below(6));                           // the buttons and one past them
  }
}

Event anyEvent(dice& d) {
  Event ev;
  if (d.oneIn(40)) ev.Kind = kindRelease;
  else if (d.oneIn(4)) ev.Kind = frameKind(d.bits());
  else ev.Kind = d.pick({kindKey, kindKey, kindKey, kindButton, kindButton, kindMove, kindWheel, kindPosition});
  ev.A = anyValue(d);
  ev.B = d.oneIn(2) ? int32_t(d.below(2)) : anyValue(d);
  return ev;
}

// One key or button transition as an INPUT record shows it.
struct stroke {
  bool key;
  int32_t code;  // virtual-key code or button number
  bool down;
  bool operator==(const stroke&) const = default;
};

void PrintTo(const stroke& s, std::ostream* os) {
  *os << (s.key ? "key " : "button ") << s.code << (s.down ? " down" : " up");
}

// Checks one recorded INPUT and says which transition it is, if any.
testing::AssertionResult readRecord(const INPUT& in, std::optional<stroke>& out) {
  out.reset();
  if (in.type == INPUT_KEYBOARD) {
    const KEYBDINPUT& k = in.ki;
    if (k.dwExtraInfo != injectedMarker || k.time != 0)
      return testing::AssertionFailure() << "unmarked key record for " << k.wVk;
    if (k.wVk < 1 || k.wVk > 255) return testing::AssertionFailure() << "key record for code " << k.wVk;
    const UINT scan = layout[k.wVk];
    const DWORD extended = (scan & 0xFF00) == 0xE000 ? KEYEVENTF_EXTENDEDKEY : 0;
    if (k.wScan != (scan & 0xFF) || (k.dwFlags & ~DWORD(KEYEVENTF_KEYUP)) != extended)
      return testing::AssertionFailure() << "key " << k.wVk << ": scan 0x" << std::hex << k.wScan << " flags 0x"
                                           << k.dwFlags << " for layout 0x" << scan;
    out = stroke{true, k.wVk, (k.dwFlags & KEYEVENTF_KEYUP) == 0};
    return testing::AssertionSuccess();
  }
  if (in.type != INPUT_MOUSE) return testing::AssertionFailure() << "record of type " << in.type;
  const MOUSEINPUT& m = in.mi;
  if (m.dwExtraInfo != injectedMarker || m.time != 0)
    return testing::AssertionFailure() << "unmarked mouse record, flags 0x" << std::hex << m.dwFlags;
  auto button = [&](int32_t b, bool down) {
    out = stroke{false, b, down};
    return testing::AssertionSuccess();
  };
  auto extra = [&](bool down) {
    if (m.mouseData == XBUTTON1 || m.mouseData == XBUTTON2) return button(int32_t(m.mouseData) + 2, down);
    return testing::AssertionFailure() << "extra button record with data " << m.mouseData;
  };
  switch (m.dwFlags) {
    case MOUSEEVENTF_LEFTDOWN: return button(0, true);
    case MOUSEEVENTF_LEFTUP: return button(0, false);
    case MOUSEEVENTF_RIGHTDOWN: return button(1, true);
    case MOUSEEVENTF_RIGHTUP: return button(1, false);
    case MOUSEEVENTF_MIDDLEDOWN: return button(2, true);
    case MOUSEEVENTF_MIDDLEUP: return button(2, false);
    case MOUSEEVENTF_XDOWN: return extra(true);
    case MOUSEEVENTF_XUP: return extra(false);
    case MOUSEEVENTF_MOVE:
    case MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE:
    case MOUSEEVENTF_WHEEL:
    case MOUSEEVENTF_HWHEEL: return testing::AssertionSuccess();
    default: return testing::AssertionFailure() << "mouse flags 0x" << std::hex << m.dwFlags;
  }
}

// Events the injector must drop without a trace.
bool ignored(const Event& ev) {
  switch (ev.Kind) {
    case kindKey: return ev.A < 1 || ev.A > 255;
    case kindButton: return uint32_t(ev.A) >= 5;
    case kindWheel: return ev.A == 0 && ev.B == 0;
    case kindPosition: return screenNow.w <= 0 || screenNow.h <= 0;
    case kindMove: return false;
    default: return true;
  }
}

// Long runs of arbitrary events, each run ended by a release-all. What the
// recorded records left pressed is exactly what each release-all lets go of,
// keys in ascending order, then buttons 0..4, and then nothing is held.
TEST(RandomInjection, ReleaseAllLetsGoOfExactlyWhatTheRecordsLeftDown) {
  dice d(0x494E4A);
  const struct {
    int w, h;
  } screens[] = {{1920, 1080}, {0, 0}, {1920, 0}, {0, 1080}, {1, 1}, {-1, 768}, {int32Max, int32Max}, {7680, 4320}};
  for (int run = 0; run < 200; ++run) {
    for (UINT& s : layout)
      s = d.pick({0x0000u, 0xE000u, 0xE000u, 0xE100u, 0xFF00u, 0x1200u}) | (d.below(256));
    injector in(test_support::recordSend, seamScreen, seamLayout);
    std::array<bool, 256> keysDown{};
    std::array<bool, 5> buttonsDown{};

    // Replays one event and checks its records; a release-all is compared
    // with what the records so far left down.
    auto replay = [&](const Event& ev, int step) -> testing::AssertionResult {
      std::vector<stroke> want;
      if (ev.Kind == kindRelease) {
        for (int32_t k = 0; k < 256; ++k)
          if (keysDown[size_t(k)]) want.push_back({true, k, false});
        for (int32_t b = 0; b < 5; ++b)
          if (buttonsDown[size_t(b)]) want.push_back({false, b, false});
      }
      sent.clear();
      in.doInput(ev);
      auto fail = [&] {
        return testing::AssertionFailure() << "run " << run << " step " << step << " " << show(ev) << ": ";
      };
      if (ev.Kind != kindRelease && ignored(ev) && !sent.empty()) return fail() << sent.size() << " records";
      if (ev.Kind != kindRelease && !ignored(ev) && sent.empty()) return fail() << "nothing injected";
      std::vector<stroke> got;
      for (const INPUT& rec : sent) {
        std::optional<stroke> s;
        if (auto ok = readRecord(rec, s); !ok) return fail() << ok.message();
        if (!s) continue;
        got.push_back(*s);
        if (s->key) keysDown[size_t(s->code)] = s->down;
        else buttonsDown[size_t(s->code)] = s->down;
      }
      if (ev.Kind == kindKey || ev.Kind == kindButton) {
        if (!ignored(ev)) want.push_back({ev.Kind == kindKey, ev.A, ev.B != 0});
      }
      if (got != want) return fail() << testing::PrintToString(got) << " instead of " << testing::PrintToString(want);
      return testing::AssertionSuccess();
    };

    for (int step = 0; step < 400; ++step) {
      if (step == 0 || d.oneIn(50)) {
        const auto s = d.pick(screens);
        screenNow = {s.w, s.h};
      }
      ASSERT_TRUE(replay(anyEvent(d), step));
    }
    // The run's own release-all, with any A and B, then one with nothing left.
    ASSERT_TRUE(replay(Event{kindRelease, anyValue(d), anyValue(d)}, 400));
    ASSERT_TRUE(std::none_of(keysDown.begin(), keysDown.end(), [](bool b) { return b; }) &&
                std::none_of(buttonsDown.begin(), buttonsDown.end(), [](bool b) { return b; }));
    ASSERT_TRUE(replay(Event{kindRelease, 0, 0}, 401));
    ASSERT_TRUE(sent.empty()) << "run " << run << ": a second release-all injected " << sent.size() << " records";
  }
}

}  // namespace
}  // namespace quillmere
