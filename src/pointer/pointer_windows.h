// The Windows half of the pointer pipeline: raw mouse input, the hook-position
// source, the speed buttons and the route label. UI thread only.
#pragma once

#include <windows.h>

namespace quillmere {

// The two Windows calls that readMouse and forwardMove read the mouse with;
// tests put recorders in their place.
struct mouseReaders {
  UINT(WINAPI* rawData)(HRAWINPUT handle, UINT command, LPVOID data, PUINT size, UINT headerSize) = GetRawInputData;
  BOOL(WINAPI* cursor)(LPPOINT at) = GetPhysicalCursorPos;
};
extern mouseReaders mouseReading;

// Registers the main window for raw mouse input, also in the background.
bool registerMouse();
// One WM_INPUT packet: relative deltas feed the pipeline while sending and
// test the shared edge otherwise.
void readMouse(HRAWINPUT handle);
// A hook move at `point`; true when the hook swallows it.
bool forwardMove(POINT point);
// The speed buttons: saves the stepped speed and shows it, or warns.
void changeSpeed(int step);
// Writes the route label when its text changes.
void updateRoute();

}  // namespace quillmere
