// SendInput replaced by a recorder, and a fixed screen in place of
// GetSystemMetrics: what the Windows tests and the replay benchmark hand
// to an injector.
#pragma once

#include <windows.h>

#include <vector>

namespace quillmere::test_support {

// Every INPUT record handed to keepSent, in order, until cleared.
extern std::vector<INPUT> sent;
// Keeps the records and reports them all injected.
UINT WINAPI keepSent(UINT count, LPINPUT inputs, int size);
// A 1920 x 1080 primary screen.
int WINAPI screen1920x1080(int index);

}  // namespace quillmere::test_support
