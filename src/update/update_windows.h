// The Windows side of the self-update: the wait for the replaced copy after a
// restart, the hand-over from an older generation, and the update dialogs
// (the shell's window side of the update conversation shows them).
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
// Posts WM_COMMAND `exitCommand` to the older copy's window; true when no
// window of class `cls` is left within 3 s.
bool stopOlder(HWND found, WPARAM exitCommand, const std::wstring& cls);

// ---- The update dialogs ----

// A box owned by `owner`, captioned "Quillmere · 软件更新": Yes and No (No the
// default) with a question icon when `ask`, else OK with an information
// icon. True only for Yes.
bool updateDialog(HWND owner, std::string_view text, bool ask);

}  // namespace quillmere
