// What the low-level hooks make of the system's records: the event a
// keyboard or mouse notification hands to capture, or none when it is passed
// on untouched. No state, no Windows calls.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

#include "base/event.h"

namespace quillmere {

// The hook records exactly as the 64-bit system lays them out.
static_assert(sizeof(KBDLLHOOKSTRUCT) == 24 && sizeof(MSLLHOOKSTRUCT) == 32);

// The event a keyboard hook notification hands to capture, or none when it
// is passed on untouched. `record` is read only for hook code 0.
std::optional<Event> keyEvent(int code, const KBDLLHOOKSTRUCT* record);

// What a mouse hook notification asks for.
struct mouseAction {
  // Passed on untouched, a move for the pointer pipeline, or an event to capture.
  enum class verdict : uint8_t { passOn, move, capture };
  verdict what = verdict::passOn;
  Event ev{};  // for capture
};
mouseAction mouseEvent(int code, WPARAM message, const MSLLHOOKSTRUCT* record);

}  // namespace quillmere
