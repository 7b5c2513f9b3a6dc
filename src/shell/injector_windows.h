// The replay of received input with SendInput, and the marker it carries so
// that the program's own hooks let it through. UI thread only.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/event.h"

namespace quillmere {

// The INPUT record exactly as the 64-bit system lays it out.
static_assert(sizeof(INPUT) == 40);
static_assert(offsetof(INPUT, ki.wVk) == 8 && offsetof(INPUT, ki.dwFlags) == 12 &&
              offsetof(INPUT, ki.time) == 16 && offsetof(INPUT, ki.dwExtraInfo) == 24);
static_assert(offsetof(INPUT, mi.dx) == 8 && offsetof(INPUT, mi.mouseData) == 16 &&
              offsetof(INPUT, mi.dwFlags) == 20 && offsetof(INPUT, mi.time) == 24 &&
              offsetof(INPUT, mi.dwExtraInfo) == 32);

// Fills dwExtraInfo of everything the program injects, so its own hooks let
// it through.
constexpr ULONG_PTR injectedMarker = 0x514D494E4A454354;  // "QMINJECT"

// Replays received events with SendInput, one INPUT record per call, and
// remembers which keys and buttons it holds down so that kindRelease can let
// go of all of them. The Windows calls come in as functions so that tests
// can record the records instead of injecting them.
class injector {
 public:
  using sendFn = UINT(WINAPI*)(UINT count, LPINPUT inputs, int size);
  using metricFn = int(WINAPI*)(int index);
  using mapFn = UINT(WINAPI*)(UINT code, UINT mapType);
  explicit injector(sendFn send = SendInput, metricFn metric = GetSystemMetrics, mapFn map = MapVirtualKeyW);

  void doInput(const Event& ev);
  void keyInput(int32_t code, bool down);
  void mouseInput(uint32_t flags, int32_t x, int32_t y, uint32_t data);

 private:
  void button(int32_t number, bool down);

  sendFn send_;
  metricFn metric_;
  mapFn map_;
  std::array<bool, 256> injectedKeys_{};
  std::array<bool, 5> injectedButtons_{};
};

}  // namespace quillmere
