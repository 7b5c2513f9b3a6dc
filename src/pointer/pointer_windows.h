// The Windows half of the pointer pipeline's input: raw mouse input and the
// hook-position source. The shell feeds what they read to the engine. UI
// thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

namespace quillmere {

// The two Windows calls that mouseMotion and readCursor read the mouse with;
// tests put recorders in their place.
struct mouseReaders {
  UINT(WINAPI* rawData)(HRAWINPUT handle, UINT command, LPVOID data, PUINT size, UINT headerSize) = GetRawInputData;
  BOOL(WINAPI* cursor)(LPPOINT at) = GetPhysicalCursorPos;
};
extern mouseReaders mouseReading;

// Registers `window` for raw mouse input, also in the background.
bool registerMouse(HWND window);

// The motion of one WM_INPUT packet; none when it is not a whole mouse packet.
struct rawMouseMotion {
  int32_t dx;
  int32_t dy;
  bool absolute;
};
std::optional<rawMouseMotion> mouseMotion(HRAWINPUT handle);

// The pointer's position, as the pipeline's cursorReader.
bool readCursor(int32_t& x, int32_t& y);

}  // namespace quillmere
