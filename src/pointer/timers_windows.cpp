// The timer thread's sleep on Windows. A millisecond wait (what the C++
// library's timed waits become here) ends on the system's timer tick, which
// is 15.6 ms unless someone asks for better: the 3 ms flush would then batch
// motion at about 64 Hz. A high-resolution waitable timer (Windows 10 1803
// on) wakes within a fraction of a millisecond whatever the tick; where the
// flag is refused, a plain waitable timer with the tick raised to 1 ms while
// a link is current, so that an idle program costs the machine nothing.
#include <algorithm>
#include <system_error>

#include "platform/system_error.h"
#include "pointer/timer_thread.h"
#include "pointer/timers_windows.h"

namespace quillmere {

namespace {

constexpr DWORD highResolution = 0x2;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr UINT finePeriodMs = 1;
constexpr UINT periodGranted = 0;  // TIMERR_NOERROR

// A waitable timer's due time: 100 ns units, negative for "from now".
using timerTicks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

template <class F>
F bound(HMODULE module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class waitableSleep final : public timerSleep {
 public:
  explicit waitableSleep(const timerCalls& calls) : calls_(calls) {
    keepResolutionWhenHidden();
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake_) throw std::system_error(lastSystemError(), "CreateEventW");
    timer_ = calls_.createTimer(nullptr, nullptr, highResolution, TIMER_ALL_ACCESS);
    if (!timer_) {
      coarse_ = true;
      timer_ = calls_.createTimer(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
  }

  ~waitableSleep() override {
    linkCurrent(false);
    if (timer_) CloseHandle(timer_);
    CloseHandle(wake_);
  }

  void sleep(mutex& lock, std::optional<timerClock::time_point> due) REQUIRES(lock) override {
    // Armed outside the lock (each arming is a system call): a start that
    // comes meanwhile sets the wake event, which the wait then sees at once.
    lock.unlock();
    const HANDLE handles[] = {wake_, timer_};
    DWORD count = 1;
    DWORD limitMs = INFINITE;
    if (due) {
      const auto left = std::max(std::chrono::ceil<timerTicks>(*due - timerClock::now()), timerTicks(1));
      LARGE_INTEGER when;
      when.QuadPart = -left.count();
      if (timer_ && SetWaitableTimer(timer_, &when, 0, nullptr, nullptr, FALSE))
        count = 2;
      else  // no timer to be had: the tick it is
        limitMs = DWORD(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    WaitForMultipleObjects(count, handles, FALSE, limitMs);
    lock.lock();
  }

  void wake() override { SetEvent(wake_); }

  void linkCurrent(bool current) override {
    if (!coarse_ || !calls_.beginPeriod || !calls_.endPeriod || current == raised_) return;
    if (current) {
      raised_ = calls_.beginPeriod(finePeriodMs) == periodGranted;
    } else {
      calls_.endPeriod(finePeriodMs);
      raised_ = false;
    }
  }

 private:
  // Windows 11 lets a process whose windows are hidden (this one lives in
  // the notification area) keep the default tick whatever it asked, unless
  // it opts out. Older systems refuse the request, which changes nothing.
  void keepResolutionWhenHidden() {
    if (!calls_.setProcessInformation) return;
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    state.StateMask = 0;  // the throttling named in the mask is off
    calls_.setProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
  }

  const timerCalls calls_;
  HANDLE wake_ = nullptr;   // auto-reset: start, stop and the end wake the thread
  HANDLE timer_ = nullptr;  // armed for the next due time; null if none could be made
  bool coarse_ = false;     // the high-resolution flag was refused
  bool raised_ = false;     // a 1 ms period is held
};

}  // namespace

timerCalls systemTimerCalls() {
  timerCalls calls;
  calls.createTimer = CreateWaitableTimerExW;
  calls.setProcessInformation = bound<decltype(calls.setProcessInformation)>(
      GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation");
  // From the system folder only, never one planted beside the program; kept
  // for the life of the process, as a linked library would be.
  const HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  calls.beginPeriod = bound<decltype(calls.beginPeriod)>(winmm, "timeBeginPeriod");
  calls.endPeriod = bound<decltype(calls.endPeriod)>(winmm, "timeEndPeriod");
  return calls;
}

std::unique_ptr<timers> windowsTimers(const timerCalls& calls) {
  return timerThread(std::make_unique<waitableSleep>(calls));
}

std::unique_ptr<timers> threadTimers() { return windowsTimers(systemTimerCalls()); }

}  // namespace quillmere
