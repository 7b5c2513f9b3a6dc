// The Windows side of the self-update: the wait for the replaced copy after a
// restart, the hand-over from an older generation, and the update dialogs.
#pragma once

#include <windows.h>

#include <string>

namespace quillmere {

// True when the command line holds exactly one argument, "--after-update".
bool restartedForUpdate(const wchar_t* commandLine);
// After a restart for an update, waits up to 8 s (looking every 50 ms) for
// the replaced copy's window of class `cls` to disappear.
void waitForPriorWindow(const std::wstring& cls, const wchar_t* commandLine = GetCommandLineW());
// Posts the exit command to the older copy's window; true when no window of
// the program's class is left within 3 s.
bool stopOlder(HWND found);

}  // namespace quillmere
