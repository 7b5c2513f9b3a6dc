// Capture: hook records to events. Pointer entries: raw packets and hook
// moves into the engine. Injection: events to INPUT records, the held-key
// bookkeeping behind release-all, and the injection queue's wake-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "pointer/pointer_windows.h"
#include "shell/capture_windows.h"
#include "support/windows/shell_fixture.h"

namespace quillmere {
namespace {

using test_support::drain;
using test_support::engineAccess;
using test_support::sent;

// ---- Keyboard hook ---------------------------------------------------------------

struct keyCase {
  const char* name;
  int code;
  DWORD vk, scan, flags;
  ULONG_PTR extra;
  std::optional<Event> want;
};

TEST(KeyHook, MapsRecordsToEvents) {
  const keyCase cases[] = {
      {"letter down", 0, 0x41, 0x1E, 0x00, 0, Event{kindKey, 0x41, 1}},
      {"letter up", 0, 0x41, 0x1E, 0x80, 0, Event{kindKey, 0x41, 0}},
      {"left shift", 0, 0x10, 0x2A, 0x00, 0, Event{kindKey, 0xA0, 1}},
      {"right shift by scan code", 0, 0x10, 0x36, 0x00, 0, Event{kindKey, 0xA1, 1}},
      {"right shift up", 0, 0x10, 0x36, 0x80, 0, Event{kindKey, 0xA1, 0}},
      {"shift extended is still left", 0, 0x10, 0x2A, 0x01, 0, Event{kindKey, 0xA0, 1}},
      {"left ctrl", 0, 0x11, 0x1D, 0x00, 0, Event{kindKey, 0xA2, 1}},
      {"right ctrl (extended)", 0, 0x11, 0x1D, 0x01, 0, Event{kindKey, 0xA3, 1}},
      {"left alt", 0, 0x12, 0x38, 0x20, 0, Event{kindKey, 0xA4, 1}},
      {"right alt (extended) up", 0, 0x12, 0x38, 0x81, 0, Event{kindKey, 0xA5, 0}},
      {"sided codes stay", 0, 0xA3, 0x1D, 0x01, 0, Event{kindKey, 0xA3, 1}},
      {"extended arrow keeps its code", 0, 0x27, 0x4D, 0x01, 0, Event{kindKey, 0x27, 1}},
      {"F8", 0, 0x77, 0x42, 0x00, 0, Event{kindKey, 0x77, 1}},
      {"injected flag alone", 0, 0x41, 0x1E, 0x10, 0, std::nullopt},
      {"marker alone", 0, 0x41, 0x1E, 0x00, injectedMarker, std::nullopt},
      {"other extra info", 0, 0x41, 0x1E, 0x00, 1, Event{kindKey, 0x41, 1}},
  };
  for (const keyCase& c : cases) {
    KBDLLHOOKSTRUCT r{c.vk, c.scan, c.flags, 12345, c.extra};
    EXPECT_EQ(keyEvent(c.code, &r), c.want) << c.name;
  }
}

class HookProcedure : public test_support::ownerTest {};

TEST_F(HookProcedure, OtherHookCodesPassWithoutReadingTheRecord) {
  EXPECT_EQ(keyEvent(1, nullptr), std::nullopt);
  EXPECT_EQ(keyEvent(-1, nullptr), std::nullopt);
  EXPECT_EQ(mouseEvent(1, WM_LBUTTONDOWN, nullptr).what, mouseAction::verdict::passOn);
  // The hook procedures themselves reach neither the record nor the engine,
  // which would send both to the peer.
  t.connect();
  t.moveControl(test_support::testEngine::control::sending);
  const std::shared_ptr<link> l = t.access().peer();
  owner();  // the procedures find it
  EXPECT_EQ(keyHook(3, WM_KEYDOWN, 0), next(3, WM_KEYDOWN, 0));
  EXPECT_EQ(mouseProc(3, WM_MOUSEMOVE, 0), next(3, WM_MOUSEMOVE, 0));
  EXPECT_TRUE(drain(*l).empty());
}

// ---- Mouse hook ----------------------------------------------------------------------

struct mouseCase {
  const char* name;
  WPARAM message;
  DWORD data, flags;
  ULONG_PTR extra;
  decltype(mouseAction::what) what;
  Event ev;
};

TEST(MouseHook, MapsMessagesToEvents) {
  constexpr auto pass = mouseAction::verdict::passOn, move = mouseAction::verdict::move, take = mouseAction::verdict::capture;
  const mouseCase cases[] = {
      {"move", 0x0200, 0, 0, 0, move, {}},
      {"left down", 0x0201, 0, 0, 0, take, {kindButton, 0, 1}},
      {"left up", 0x0202, 0, 0, 0, take, {kindButton, 0, 0}},
      {"left double", 0x0203, 0, 0, 0, pass, {}},
      {"right down", 0x0204, 0, 0, 0, take, {kindButton, 1, 1}},
      {"right up", 0x0205, 0, 0, 0, take, {kindButton, 1, 0}},
      {"right double", 0x0206, 0, 0, 0, pass, {}},
      {"middle down", 0x0207, 0, 0, 0, take, {kindButton, 2, 1}},
      {"middle up", 0x0208, 0, 0, 0, take, {kindButton, 2, 0}},
      {"middle double", 0x0209, 0, 0, 0, pass, {}},
      {"wheel notch down", 0x020A, 0xFF880000, 0, 0, take, {kindWheel, 0, -120}},
      {"wheel notch up", 0x020A, 0x00780000, 0, 0, take, {kindWheel, 0, 120}},
      {"first extra down", 0x020B, 0x00010000, 0, 0, take, {kindButton, 3, 1}},
      {"second extra up", 0x020C, 0x00020000, 0, 0, take, {kindButton, 4, 0}},
      {"extra double", 0x020D, 0x00010000, 0, 0, pass, {}},
      {"horizontal wheel right", 0x020E, 0x00780000, 0, 0, take, {kindWheel, 120, 0}},
      {"horizontal wheel left", 0x020E, 0xFF880000, 0, 0, take, {kindWheel, -120, 0}},
      {"unknown message", 0x020F, 0, 0, 0, pass, {}},
      {"mouse leave", 0x02A3, 0, 0, 0, pass, {}},
      {"injected flag", 0x0201, 0, 0x01, 0, pass, {}},
      {"injected move", 0x0200, 0, 0x01, 0, pass, {}},
      {"marker", 0x0204, 0, 0, injectedMarker, pass, {}},
      {"lower-integrity flag alone", 0x0201, 0, 0x02, 0, take, {kindButton, 0, 1}},
  };
  for (const mouseCase& c : cases) {
    MSLLHOOKSTRUCT r{{10, 20}, c.data, c.flags, 0, c.extra};
    mouseAction got = mouseEvent(0, c.message, &r);
    EXPECT_EQ(got.what, c.what) << c.name;
    if (c.what == mouseAction::verdict::capture) {
      EXPECT_EQ(got.ev, c.ev) << c.name;
    }
  }
}

// ---- Pointer entries -------------------------------------------------------------------

// What the recording readers hand out: one raw packet and the cursor position.
struct mouseWorld {
  UINT returned = sizeof(RAWINPUT);
  RAWINPUT packet{};
  bool cursorReadable = true;
  POINT cursor{500, 500};
};
mouseWorld world;

UINT WINAPI recordedPacket(HRAWINPUT, UINT command, LPVOID data, PUINT size, UINT headerSize) {
  EXPECT_EQ(command, UINT(RID_INPUT));
  EXPECT_EQ(headerSize, 24u);
  EXPECT_EQ(*size, 48u);
  *static_cast<RAWINPUT*>(data) = world.packet;
  return world.returned;
}

BOOL WINAPI recordedCursor(LPPOINT at) {
  if (!world.cursorReadable) return FALSE;
  *at = world.cursor;
  return TRUE;
}

enum class where { local, sending, receiving };

// A connected engine beside a Mac on the right, at speed 100 so that scaled
// motion equals the raw motion, reading the mouse through the recorders.
class PointerEntry : public test_support::ownerTest {
 protected:
  PointerEntry() : saved_(mouseReading) {
    mouseReading = {recordedPacket, recordedCursor};
    world = {};
    rawInput(false);
    t.connect();
  }
  ~PointerEntry() override { mouseReading = saved_; }

  // Control moved as the user and the Mac move it, then the crossing and
  // the pipeline set as the case needs them.
  void place(where w, sourceMode mode = sourceAuto, bool armed = false) {
    using control = test_support::testEngine::control;
    t.moveControl(w == where::sending ? control::sending : w == where::receiving ? control::receiving : control::local);
    engineAccess a(t.e);
    a.setSpeed(100);
    a.setEdge({.local = {1920, 1080}, .remote = {1440, 900}, .side = sideRight, .armed = armed});
    a.setPointer({.mode = mode});
  }
  pointerState pointer() {
    engineAccess a(t.e);
    return a.pointer();
  }
  // Whether a crossing test ran: away from the edge it arms the crossing.
  bool edgeTested() {
    engineAccess a(t.e);
    return a.edge().armed;
  }

 private:
  mouseReaders saved_;
};

TEST_F(PointerEntry, RawPacketsAreCheckedThenRouted) {
  const struct {
    const char* name;
    where at;
    UINT returned;
    DWORD type, size;
    USHORT flags;
    LONG x, y;
    bool cursorReadable;
    sourceMode mode;  // afterwards
    int32_t dx;       // collected afterwards
    bool edgeTested;
  } cases[] = {
      {"relative while local tests the edge", where::local, 48, RIM_TYPEMOUSE, 48, 0, 7, 0, true, sourceAuto, 0, true},
      {"relative while receiving tests no edge", where::receiving, 48, RIM_TYPEMOUSE, 48, 0, 7, 0, true, sourceAuto, 0,
       false},
      {"unreadable cursor tests no edge", where::local, 48, RIM_TYPEMOUSE, 48, 0, 7, 0, false, sourceAuto, 0, false},
      {"no motion while local tests no edge", where::local, 48, RIM_TYPEMOUSE, 48, 0, 0, 0, true, sourceAuto, 0,
       false},
      {"absolute while local tests no edge", where::local, 48, RIM_TYPEMOUSE, 48, MOUSE_MOVE_ABSOLUTE, 7, 0, true,
       sourceAuto, 0, false},
      {"relative while sending drives the motion", where::sending, 48, RIM_TYPEMOUSE, 48, 0, 7, -3, true, sourceRaw,
       7, false},
      {"absolute while sending turns to compatibility", where::sending, 48, RIM_TYPEMOUSE, 48, MOUSE_MOVE_ABSOLUTE,
       30000, 30000, true, sourceCompat, 0, false},
      {"header only", where::sending, 24, RIM_TYPEMOUSE, 48, 0, 7, 0, true, sourceAuto, 0, false},
      {"failed read", where::sending, UINT(-1), RIM_TYPEMOUSE, 48, 0, 7, 0, true, sourceAuto, 0, false},
      {"keyboard packet", where::sending, 48, RIM_TYPEKEYBOARD, 48, 0, 7, 0, true, sourceAuto, 0, false},
      {"header of another size", where::sending, 48, RIM_TYPEMOUSE, 40, 0, 7, 0, true, sourceAuto, 0, false},
      {"failed read while local", where::local, UINT(-1), RIM_TYPEMOUSE, 48, 0, 7, 0, true, sourceAuto, 0, false},
  };
  for (const auto& c : cases) {
    place(c.at);
    world.returned = c.returned;
    world.packet = RAWINPUT{};
    world.packet.header.dwType = c.type;
    world.packet.header.dwSize = c.size;
    world.packet.data.mouse.usFlags = c.flags;
    world.packet.data.mouse.lLastX = c.x;
    world.packet.data.mouse.lLastY = c.y;
    world.cursorReadable = c.cursorReadable;
    owner().input().readMouse(reinterpret_cast<HRAWINPUT>(0x1234));
    pointerState p = pointer();
    EXPECT_EQ(p.mode, c.mode) << c.name;
    EXPECT_EQ(p.dx, c.dx) << c.name;
    if (c.dx != 0) {
      EXPECT_EQ(p.dy, c.y) << c.name;
    }
    EXPECT_EQ(edgeTested(), c.edgeTested) << c.name;
    engineAccess a(t.e);
    a.setPointer({});
  }
}

TEST_F(PointerEntry, HookMovesAreSwallowedWhileSending) {
  const struct {
    const char* name;
    where at;
    sourceMode mode;
    bool rawRegistered, cursorReadable;
    POINT point;  // the cursor is at (500, 500)
    bool swallowed;
    sourceMode modeAfter;
    int32_t dx, dy, probeX, probeY;
    bool edgeTested;
  } cases[] = {
      {"raw deltas carry the motion", where::sending, sourceRaw, true, true, {503, 498}, true, sourceRaw, 0, 0, 0, 0,
       false},
      {"no raw input: the hook carries it", where::sending, sourceAuto, false, true, {503, 498}, true, sourceCompat, 3,
       -2, 0, 0, false},
      {"probing collects unscaled", where::sending, sourceAuto, true, true, {503, 498}, true, sourceAuto, 0, 0, 3, -2,
       false},
      {"compatibility", where::sending, sourceCompat, true, true, {490, 500}, true, sourceCompat, -10, 0, 0, 0, false},
      {"unreadable cursor: lost but swallowed", where::sending, sourceCompat, false, false, {503, 498}, true,
       sourceCompat, 0, 0, 0, 0, false},
      {"local tests the edge and passes", where::local, sourceAuto, true, true, {503, 498}, false, sourceAuto, 0, 0, 0,
       0, true},
      {"receiving still tests the edge", where::receiving, sourceAuto, true, true, {503, 498}, false, sourceAuto, 0, 0,
       0, 0, true},
      {"local with unreadable cursor passes untested", where::local, sourceAuto, true, false, {503, 498}, false,
       sourceAuto, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    place(c.at, c.mode);
    rawInput(c.rawRegistered);
    world.cursorReadable = c.cursorReadable;
    // Through the hook procedure, which answers 1 for a swallowed move.
    MSLLHOOKSTRUCT r{c.point, 0, 0, 0, 0};
    EXPECT_EQ(mouseProc(HC_ACTION, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&r)) == 1, c.swallowed) << c.name;
    pointerState p = pointer();
    EXPECT_EQ(p.mode, c.modeAfter) << c.name;
    EXPECT_EQ(p.dx, c.dx) << c.name;
    EXPECT_EQ(p.dy, c.dy) << c.name;
    EXPECT_EQ(p.probeX, c.probeX) << c.name;
    EXPECT_EQ(p.probeY, c.probeY) << c.name;
    EXPECT_EQ(edgeTested(), c.edgeTested) << c.name;
    engineAccess a(t.e);
    a.setPointer({});
  }
}

TEST_F(PointerEntry, AMoveOverTheSharedEdgeIsSwallowedAndStartsSending) {
  place(where::local, sourceAuto, true);
  world.cursor = {1917, 500};
  EXPECT_TRUE(owner().input().forwardMove({1919, 500}));
  engineAccess a(t.e);
  EXPECT_TRUE(a.sending());
  EXPECT_EQ(a.peer()->queued(), 2u);  // take control, then the landing position
}

// ---- Injection --------------------------------------------------------------------------

// What one recorded INPUT record says, in a comparable form.
struct record {
  DWORD type;
  uint32_t codeOrFlags;  // wVk for keys, dwFlags for the mouse
  uint32_t keyFlagsOrData;  // dwFlags for keys, mouseData for the mouse
  int32_t dx = 0, dy = 0;
  bool operator==(const record&) const = default;
};

record key(WORD vk, DWORD flags) { return {INPUT_KEYBOARD, vk, flags}; }
record mouse(DWORD flags, DWORD data, int32_t dx = 0, int32_t dy = 0) { return {INPUT_MOUSE, flags, data, dx, dy}; }

void PrintTo(const record& r, std::ostream* os) {
  *os << (r.type == INPUT_KEYBOARD ? "key" : "mouse") << "(0x" << std::hex << r.codeOrFlags << ", 0x"
      << r.keyFlagsOrData << std::dec << ", " << r.dx << ", " << r.dy << ")";
}

// Every recorded INPUT, checked for the marker and time 0 on the way.
std::vector<record> recorded() {
  std::vector<record> out;
  for (const INPUT& in : sent) {
    if (in.type == INPUT_KEYBOARD) {
      EXPECT_EQ(in.ki.dwExtraInfo, injectedMarker);
      EXPECT_EQ(in.ki.time, 0u);
      out.push_back(key(in.ki.wVk, in.ki.dwFlags & ~DWORD(KEYEVENTF_EXTENDEDKEY)));
    } else {
      EXPECT_EQ(in.type, DWORD(INPUT_MOUSE));
      EXPECT_EQ(in.mi.dwExtraInfo, injectedMarker);
      EXPECT_EQ(in.mi.time, 0u);
      out.push_back(mouse(in.mi.dwFlags, in.mi.mouseData, in.mi.dx, in.mi.dy));
    }
  }
  sent.clear();
  return out;
}

class Injection : public testing::Test {
 protected:
  void SetUp() override { sent.clear(); }
  injector in{test_support::recordSend, test_support::screen1920x1080};
};

constexpr DWORD up = KEYEVENTF_KEYUP;

TEST_F(Injection, ReleaseAllLetsGoOfKeysThenButtonsInOrder) {
  in.doInput({kindButton, 1, 1});
  in.doInput({kindKey, 0xA2, 1});
  in.doInput({kindKey, 0x41, 1});
  recorded();
  in.doInput({kindRelease, 7, 9});
  EXPECT_EQ(recorded(), (std::vector{key(0x41, up), key(0xA2, up), mouse(0x0010, 0)}));
  // Everything was let go: a second release-all has nothing left to do.
  in.doInput({kindRelease, 0, 0});
  EXPECT_TRUE(recorded().empty());
}

TEST_F(Injection, TracksEachCodeOnce) {
  in.doInput({kindKey, 0x41, 1});
  in.doInput({kindKey, 0x41, 1});
  in.doInput({kindKey, 0x42, 1});
  in.doInput({kindKey, 0x42, 0});  // released by the peer already
  in.doInput({kindKey, 0x43, 0});  // an up for a key never down is still sent
  in.doInput({kindButton, 4, 1});
  in.doInput({kindButton, 4, 0});
  EXPECT_EQ(recorded().size(), 7u);
  in.doInput({kindRelease, 0, 0});
  EXPECT_EQ(recorded(), std::vector{key(0x41, up)});
}

TEST_F(Injection, KeyCodesOutsideOneTo255AreIgnored) {
  const struct {
    int32_t code;
    bool injected;
  } cases[] = {{0, false}, {256, false}, {-1, false}, {INT32_MIN, false}, {1, true}, {255, true}};
  for (auto c : cases) {
    in.doInput({kindKey, c.code, 1});
    EXPECT_EQ(recorded().size(), c.injected ? 1u : 0u) << c.code;
  }
  in.doInput({kindRelease, 0, 0});
  EXPECT_EQ(recorded(), (std::vector{key(1, up), key(255, up)}));
}

// Scan codes as a keyboard layout maps them, extended prefixes included.
UINT WINAPI layoutScan(UINT code, UINT mapType) {
  EXPECT_EQ(mapType, UINT(MAPVK_VK_TO_VSC_EX));
  switch (code) {
    case 'A': return 0x001E;
    case VK_RIGHT: return 0xE04D;
    case VK_RCONTROL: return 0xE01D;
    case VK_PAUSE: return 0xE11D;
    default: return 0;
  }
}

TEST_F(Injection, KeyRecordsCarryTheScanCodeAndExtendedFlag) {
  injector mapped(test_support::recordSend, test_support::screen1920x1080, layoutScan);
  const struct {
    int32_t code;
    bool down;
    WORD scan;
    DWORD flags;
  } cases[] = {
      {'A', true, 0x1E, 0},
      {'A', false, 0x1E, KEYEVENTF_KEYUP},
      {VK_RIGHT, true, 0x4D, KEYEVENTF_EXTENDEDKEY},
      {VK_RCONTROL, false, 0x1D, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP},
      {VK_PAUSE, true, 0x1D, 0},  // an 0xE1 prefix is not the extended flag
      {0xFF, true, 0, 0},         // no scan code at all
  };
  for (auto c : cases) {
    mapped.keyInput(c.code, c.down);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, DWORD(INPUT_KEYBOARD));
    EXPECT_EQ(sent[0].ki.wVk, c.code);
    EXPECT_EQ(sent[0].ki.wScan, c.scan) << c.code;
    EXPECT_EQ(sent[0].ki.dwFlags, c.flags) << c.code;
    recorded();
  }
}

TEST_F(Injection, ButtonsUseTheDownFlagTable) {
  const struct {
    int32_t a, b;
    std::optional<record> want;
  } cases[] = {
      {0, 1, mouse(0x0002, 0)}, {0, 0, mouse(0x0004, 0)}, {1, 1, mouse(0x0008, 0)},
      {1, 0, mouse(0x0010, 0)}, {2, 1, mouse(0x0020, 0)}, {2, 0, mouse(0x0040, 0)},
      {3, 1, mouse(0x0080, 1)}, {3, 0, mouse(0x0100, 1)}, {4, 1, mouse(0x0080, 2)},
      {4, 0, mouse(0x0100, 2)}, {4, 7, mouse(0x0080, 2)}, {5, 1, std::nullopt},
      {-1, 1, std::nullopt},    {512, 1, std::nullopt},
  };
  for (auto c : cases) {
    in.doInput({kindButton, c.a, c.b});
    auto got = recorded();
    EXPECT_EQ(got, c.want ? std::vector{*c.want} : std::vector<record>{}) << c.a << " " << c.b;
  }
}

TEST_F(Injection, WheelAndMotion) {
  const struct {
    Event ev;
    std::vector<record> want;
  } cases[] = {
      {{kindWheel, 120, -240}, {mouse(0x1000, 120), mouse(0x0800, DWORD(-240))}},
      {{kindWheel, 0, 0}, {}},
      {{kindWheel, 0, 120}, {mouse(0x0800, 120)}},
      {{kindWheel, -120, 0}, {mouse(0x1000, DWORD(-120))}},
      {{kindMove, 5, -3}, {mouse(0x0001, 0, 5, -3)}},
      {{kindMove, 0, 0}, {mouse(0x0001, 0, 0, 0)}},
  };
  for (const auto& c : cases) {
    in.doInput(c.ev);
    EXPECT_EQ(recorded(), c.want) << c.ev.A << " " << c.ev.B;
  }
}

TEST_F(Injection, PositionAimsAtThePixelCentre) {
  const struct {
    int32_t a, b, x, y;
  } cases[] = {
      {0, 0, 17, 30},
      {1919, 1079, 65518, 65505},
      {960, 540, 32785, 32798},
  };
  for (auto c : cases) {
    in.doInput({kindPosition, c.a, c.b});
    EXPECT_EQ(recorded(), std::vector{mouse(0x8001, 0, c.x, c.y)}) << c.a << " " << c.b;
  }
}

int WINAPI noScreen(int) { return 0; }
int WINAPI noHeight(int index) { return index == SM_CXSCREEN ? 1920 : 0; }

TEST_F(Injection, PositionNeedsAScreen) {
  for (auto metric : {noScreen, noHeight}) {
    injector blind(test_support::recordSend, metric);
    blind.doInput({kindPosition, 10, 10});
    EXPECT_TRUE(recorded().empty());
  }
}

TEST_F(Injection, OtherKindsInjectNothing) {
  for (frameKind kind : {kindHeartbeat, kindTakeControl, kindStopSending, frameKind(9), frameKind(255)}) {
    in.doInput({kind, 0x41, 1});
    EXPECT_TRUE(recorded().empty()) << int(kind);
  }
}

// ---- The queue's wake-up ----------------------------------------------------------------------

class Wakeup : public test_support::shellTest {};

TEST_F(Wakeup, OverflowLeavesOneReleaseAndEveryPutWakesTheWindow) {
  open();
  for (int i = 0; i < 4097; ++i) t.injections.inject(Event{kindKey, 0x41, i % 2}, postInject);
  ASSERT_EQ(t.injections.size(), 1u);

  int wakes = 0;
  MSG m;
  while (PeekMessageW(&m, window(), injectMessage, injectMessage, PM_REMOVE)) {
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_EQ(m.lParam, 0);
    ++wakes;
    DispatchMessageW(&m);
  }
  EXPECT_EQ(wakes, 4097);
  // The first wake-up replayed the one release; the others found nothing.
  EXPECT_EQ(t.injections.size(), 0u);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Wakeup, EachMessageReplaysAtMostOneEvent) {
  open();
  t.injections.inject(Event{kindKey, 0x41, 1}, [] {});
  t.injections.inject(Event{kindKey, 0x42, 1}, [] {});
  EXPECT_EQ(send(injectMessage, 0, 0), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ki.wVk, 0x41);
  EXPECT_EQ(send(injectMessage, 0, 0), 0);
  EXPECT_EQ(send(injectMessage, 0, 0), 0);  // empty queue: nothing
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].ki.wVk, 0x42);
}

// ---- Cost ---------------------------------------------------------------------------------------

UINT WINAPI countSend(UINT count, LPINPUT, int) { return count; }

// Prints the replay cost per event through a seam that only counts; nothing
// is asserted on the figure.
TEST(InjectionCost, PrintsPerEventCost) {
  injector in(countSend, test_support::screen1920x1080);
  const struct {
    const char* name;
    Event a, b;
  } mixes[] = {
      {"key down/up", {kindKey, 0x41, 1}, {kindKey, 0x41, 0}},
      {"relative move", {kindMove, 3, -2}, {kindMove, -3, 2}},
      {"position", {kindPosition, 960, 540}, {kindPosition, 10, 20}},
  };
  constexpr int rounds = 200000;
  for (const auto& mix : mixes) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      in.doInput(mix.a);
      in.doInput(mix.b);
    }
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    std::printf("doInput %-14s %7.1f ns/event\n", mix.name, spent.count() / (2.0 * rounds));
  }
}


// ---- Every button, the second extra one included --------------------------------------------

struct buttonMessages {
  WPARAM down, up;
  DWORD data;  // mouseData: the extra button's number in the high word
  int32_t number;
  DWORD upFlag;  // what release-all injects for it
};
const buttonMessages everyButton[] = {
    {WM_LBUTTONDOWN, WM_LBUTTONUP, 0, 0, MOUSEEVENTF_LEFTUP},
    {WM_RBUTTONDOWN, WM_RBUTTONUP, 0, 1, MOUSEEVENTF_RIGHTUP},
    {WM_MBUTTONDOWN, WM_MBUTTONUP, 0, 2, MOUSEEVENTF_MIDDLEUP},
    {WM_XBUTTONDOWN, WM_XBUTTONUP, 0x00010000, 3, MOUSEEVENTF_XUP},
    {WM_XBUTTONDOWN, WM_XBUTTONUP, 0x00020000, 4, MOUSEEVENTF_XUP},
};

// Through the hook procedure while sending: the press and its release both
// reach the peer and neither this machine; a press made while sending and let
// go after control came back is still withheld here.
TEST_F(HookProcedure, EveryButtonGoesToThePeerWithItsRelease) {
  t.connect();
  t.e.action(false);
  const std::shared_ptr<link> l = t.access().peer();
  ASSERT_EQ(drain(*l), std::vector{Event{kindTakeControl}});
  auto hook = [](WPARAM message, DWORD data) {
    MSLLHOOKSTRUCT r{{10, 20}, data, 0, 0, 0};
    return mouseProc(HC_ACTION, message, reinterpret_cast<LPARAM>(&r));
  };
  for (const auto& b : everyButton) {
    EXPECT_EQ(hook(b.down, b.data), 1) << b.number;
    EXPECT_EQ(hook(b.up, b.data), 1) << b.number;
    EXPECT_EQ(drain(*l), (std::vector{Event{kindButton, b.number, 1}, Event{kindButton, b.number, 0}})) << b.number;
  }
  for (const auto& b : everyButton) EXPECT_EQ(hook(b.down, b.data), 1) << b.number;
  t.e.action(true);
  for (const auto& b : everyButton) EXPECT_EQ(hook(b.up, b.data), 1) << b.number;
  std::vector<Event> want;
  for (const auto& b : everyButton) want.push_back({kindButton, b.number, 1});
  want.push_back({kindRelease});
  EXPECT_EQ(drain(*l), want);
}

TEST_F(Injection, ReleaseAllLetsGoOfEveryButton) {
  for (const auto& b : everyButton) {
    in.doInput({kindButton, b.number, 1});
    recorded();
    in.doInput({kindRelease, 0, 0});
    const DWORD data = b.number >= 3 ? DWORD(b.number - 2) : 0;
    EXPECT_EQ(recorded(), std::vector{mouse(b.upFlag, data)}) << b.number;
  }
}

}  // namespace
}  // namespace quillmere
