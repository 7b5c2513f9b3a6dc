// How late the Windows timer service runs a 3 ms timer (the pointer flush's
// delay): fire time minus due time over a run of timers started one after
// the other, as the flush starts them, while a link is current. First the
// program's own service, then the plain timer with the 1 ms period that it
// falls back to where high-resolution timers are refused. Prints the
// distribution beside the target; nothing is checked.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "pointer/timers_windows.h"

namespace {

using namespace quillmere;
using std::chrono::steady_clock;

constexpr int samples = 600;
constexpr double targetP99Us = 500;

HANDLE WINAPI refuseHighResolution(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access) {
  if (flags & 0x2) return nullptr;
  return CreateWaitableTimerExW(sa, name, flags, access);
}

std::vector<double> lateness(timers& t) {
  struct shot {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    steady_clock::time_point at;
  } s;
  std::vector<double> late;
  for (int i = 0; i < samples; ++i) {
    s.fired = false;
    const auto due = steady_clock::now() + flushDelay;
    t.start(flushDelay, [p = &s](timerId) {
      const auto at = steady_clock::now();
      std::lock_guard lock(p->mu);
      p->at = at;
      p->fired = true;
      p->cv.notify_one();
    });
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.fired; });
    late.push_back(std::chrono::duration<double, std::micro>(s.at - due).count());
  }
  std::sort(late.begin(), late.end());
  return late;
}

void report(const char* path, const char* target, const timerCalls& calls) {
  auto t = windowsTimers(calls);
  t->linkCurrent(true);
  const std::vector<double> late = lateness(*t);
  t->linkCurrent(false);
  auto at = [&](double q) { return late[std::min(late.size() - 1, size_t(q * double(late.size())))]; };
  std::printf("flush timer lateness under Wine, %s, %d timers of 3 ms: median %.0f us, p99 %.0f us%s, max %.0f us\n",
              path, samples, at(0.5), at(0.99), target, late.back());
}

}  // namespace

int main() {
  char target[64];
  std::snprintf(target, sizeof target, " (target p99 < %.0f us)", targetP99Us);
  report("the program's timer service (high-resolution waitable timer)", target, systemTimerCalls());
  timerCalls fallback = systemTimerCalls();
  fallback.createTimer = refuseHighResolution;
  report("its fallback (plain waitable timer, 1 ms period while linked)", "", fallback);
}
