// The Windows side of the self-update: the wait for the replaced copy after a
// restart, the hand-over from an older generation, and the update dialogs.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace quillmere {

// True when the command line holds exactly one argument, "--after-update".
bool restartedForUpdate(const wchar_t* commandLine);
// After a restart for an update, waits up to 8 s (looking every 50 ms) for
// the replaced copy's window of class `cls` to disappear.
void waitForPriorWindow(const std::wstring& cls, const wchar_t* commandLine = GetCommandLineW());
// Posts the exit command to the older copy's window; true when no window of
// the program's class is left within 3 s.
bool stopOlder(HWND found);

// ---- The update dialogs ----

// The update button's command and the timer tick's poll, over one update
// conversation made on first use; UI thread only.
void startCheck();
void pollUpdate();
// A box owned by the main window, captioned "Quillmere · 软件更新": Yes and No
// (No the default) with a question icon when `ask`, else OK with an
// information icon. True only for Yes.
bool updateDialog(std::string_view text, bool ask);
void updateCaption(std::string_view text);
// Ends this process through exitApp once the new version runs.
void quitForUpdate();

}  // namespace quillmere
