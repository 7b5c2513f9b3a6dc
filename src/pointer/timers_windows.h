// The Windows timer service of the pointer pipeline: its timer thread sleeps
// on a high-resolution waitable timer, or where the system refuses one, on a
// plain waitable timer with the system's timer resolution raised to 1 ms
// while a link is current. The process also asks to keep its timer
// resolution while its window is hidden.
#pragma once

#include <windows.h>

#include <memory>

#include "pointer/pointer.h"

namespace quillmere {

// The system calls the service makes; tests put recorders in their place.
// A null entry is a function the system lacks, which is not an error.
struct timerCalls {
  HANDLE(WINAPI* createTimer)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD flags, DWORD access) = nullptr;
  UINT(WINAPI* beginPeriod)(UINT ms) = nullptr;  // timeBeginPeriod
  UINT(WINAPI* endPeriod)(UINT ms) = nullptr;    // timeEndPeriod
  BOOL(WINAPI* setProcessInformation)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD) = nullptr;
};
// The system's own, found by name at run time.
timerCalls systemTimerCalls();

// The service over `calls`; threadTimers() is this over systemTimerCalls().
std::unique_ptr<timers> windowsTimers(const timerCalls& calls);

}  // namespace quillmere
