// The Windows timer service: its 3 ms timers fire once each, in order of due
// time, on the high-resolution timer and on the plain timer it falls back to
// where the system refuses that flag (forced here through its system calls);
// the 1 ms system period is held only while a link is current; the process
// asks to keep its timer resolution while hidden. How late the timers fire is
// printed, never checked: the machine may be busy.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pointer/timers_windows.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::steady_clock;

constexpr auto patience = 20s;

// ---- Recording system calls -------------------------------------------------

const timerCalls real = systemTimerCalls();
std::vector<std::string> periodCalls;  // "begin 1", "end 1", in order
UINT beginAnswer = 0;                  // what the recorded timeBeginPeriod answers (0: granted)

HANDLE WINAPI refuseHighResolution(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access) {
  if (flags & 0x2) {  // as before Windows 10 1803
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return real.createTimer(sa, name, flags, access);
}
UINT WINAPI recordBegin(UINT ms) {
  periodCalls.push_back("begin " + std::to_string(ms));
  if (beginAnswer != 0) return beginAnswer;
  return real.beginPeriod ? real.beginPeriod(ms) : 0;
}
UINT WINAPI recordEnd(UINT ms) {
  periodCalls.push_back("end " + std::to_string(ms));
  return real.endPeriod ? real.endPeriod(ms) : 0;
}

struct processInformation {
  int calls = 0;
  HANDLE process = nullptr;
  PROCESS_INFORMATION_CLASS kind{};
  DWORD size = 0;
  PROCESS_POWER_THROTTLING_STATE state{};
} asked;
BOOL WINAPI recordProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS kind, LPVOID data, DWORD size) {
  ++asked.calls;
  asked.process = process;
  asked.kind = kind;
  asked.size = size;
  if (size == sizeof asked.state) asked.state = *static_cast<PROCESS_POWER_THROTTLING_STATE*>(data);
  return TRUE;
}

timerCalls fallbackCalls() {
  timerCalls c = real;
  c.createTimer = refuseHighResolution;
  c.beginPeriod = recordBegin;
  c.endPeriod = recordEnd;
  return c;
}

struct recorded {
  recorded() {
    periodCalls.clear();
    beginAnswer = 0;
    asked = {};
  }
};

// ---- Firing -------------------------------------------------------------------

// Rounds of timers started together in shuffled order, due 3 ms and a
// little more from the round's start, so that most starts come while the
// thread already sleeps towards a later one.
constexpr microseconds offsets[] = {750us, 0us, 1250us, 250us, 1000us, 500us};
constexpr int rounds = 50;

struct fired {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;  // offset indexes, as they fired
  std::vector<double> lateUs;
};

void printLateness(const char* path, std::vector<double> late) {
  std::sort(late.begin(), late.end());
  auto at = [&](double q) { return late[std::min(late.size() - 1, size_t(q * double(late.size())))]; };
  std::printf("lateness of 3 ms timers, %s, %zu timers: median %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us\n",
              path, late.size(), at(0.5), at(0.9), at(0.99), late.back());
}

TEST(WindowsTimers, FireOnceEachInOrderOfDueTimeOnBothTimers) {
  struct row {
    const char* path;
    timerCalls calls;
  };
  const row rows[] = {
      {"high-resolution waitable timer", real},
      {"flag refused: plain waitable timer, 1 ms period while linked", fallbackCalls()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    recorded fresh;
    auto t = windowsTimers(r.calls);
    t->linkCurrent(true);
    fired f;
    for (int round = 0; round < rounds; ++round) {
      {
        std::lock_guard lock(f.mu);
        f.order.clear();
      }
      // The service reads its clock inside start: its due time lies between
      // these two, whatever a busy machine does to the test thread.
      steady_clock::time_point dueFrom[std::size(offsets)], dueBy[std::size(offsets)];
      for (size_t i = 0; i < std::size(offsets); ++i) {
        const microseconds after = 3000us + offsets[i];
        const auto from = steady_clock::now() + after;
        dueFrom[i] = from;
        ASSERT_NE(t->start(after, [&f, from, i](timerId) {
          const auto now = steady_clock::now();
          std::lock_guard lock(f.mu);
          f.order.push_back(int(i));
          f.lateUs.push_back(std::chrono::duration<double, std::micro>(now - from).count());
          f.cv.notify_all();
        }), 0u);
        dueBy[i] = steady_clock::now() + after;
      }
      std::unique_lock lock(f.mu);
      ASSERT_TRUE(f.cv.wait_for(lock, patience, [&] { return f.order.size() >= std::size(offsets); }));
      std::vector<int> each = f.order;
      std::sort(each.begin(), each.end());
      EXPECT_EQ(each, (std::vector<int>{0, 1, 2, 3, 4, 5})) << "round " << round;
      for (size_t p = 0; p < f.order.size(); ++p)
        for (size_t q = p + 1; q < f.order.size(); ++q)
          EXPECT_FALSE(dueBy[f.order[q]] < dueFrom[f.order[p]])
              << "round " << round << ": timer " << f.order[q] << " was due before timer " << f.order[p]
              << " but fired after it";
    }
    // Nothing fires twice: a late second fire would show here.
    std::this_thread::sleep_for(10ms);
    {
      std::lock_guard lock(f.mu);
      EXPECT_EQ(f.order.size(), std::size(offsets));
      printLateness(r.path, f.lateUs);
    }
    t->linkCurrent(false);
  }
}

TEST(WindowsTimers, AnEarlierStartWakesTheThreadAndAStoppedTimerNeverFires) {
  for (const timerCalls& calls : {real, fallbackCalls()}) {
    recorded fresh;
    auto t = windowsTimers(calls);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> order;
    bool release = false;
    auto note = [&](int what) {
      return [&, what](timerId) {
        std::lock_guard lock(mu);
        order.push_back(what);
        cv.notify_all();
      };
    };
    auto firedSoFar = [&](size_t n) {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, patience, [&] { return order.size() >= n; }));
      return order;
    };

    // The thread sleeps towards the hour-long timer when the 3 ms one comes.
    const timerId later = t->start(std::chrono::hours(1), note(-1));
    std::this_thread::sleep_for(20ms);
    t->start(3000us, note(1));
    EXPECT_EQ(firedSoFar(1), (std::vector<int>{1}));

    // While an action holds the thread, a timer is started and stopped; it
    // is overdue when the thread comes back, and still never fires.
    t->start(0us, [&](timerId) {
      std::unique_lock lock(mu);
      order.push_back(2);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    EXPECT_EQ(firedSoFar(2), (std::vector<int>{1, 2}));
    const timerId stopped = t->start(1000us, note(-2));
    t->start(2000us, note(3));
    t->stop(stopped);
    std::this_thread::sleep_for(5ms);
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    EXPECT_EQ(firedSoFar(3), (std::vector<int>{1, 2, 3}));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(firedSoFar(3), (std::vector<int>{1, 2, 3}));
    t->stop(later);
  }
}

// ---- The system's timing --------------------------------------------------------

TEST(WindowsTimers, TheFallbackHoldsTheOneMillisecondPeriodOnlyWhileALinkIsCurrent) {
  {
    recorded fresh;
    auto t = windowsTimers(fallbackCalls());
    EXPECT_TRUE(periodCalls.empty()) << "an idle program asks nothing of the system";
    t->linkCurrent(true);
    t->linkCurrent(true);  // told twice, asked once
    EXPECT_EQ(periodCalls, (std::vector<std::string>{"begin 1"}));
    t->linkCurrent(false);
    t->linkCurrent(false);
    EXPECT_EQ(periodCalls, (std::vector<std::string>{"begin 1", "end 1"}));
    t->linkCurrent(true);
  }
  EXPECT_EQ(periodCalls, (std::vector<std::string>{"begin 1", "end 1", "begin 1", "end 1"}))
      << "ending the service gives the period back";

  {
    recorded fresh;
    beginAnswer = 97;  // TIMERR_NOCANDO: nothing to give back
    auto t = windowsTimers(fallbackCalls());
    t->linkCurrent(true);
    t->linkCurrent(false);
    EXPECT_EQ(periodCalls, (std::vector<std::string>{"begin 1"}));
  }

  {
    recorded fresh;
    timerCalls c = real;
    c.beginPeriod = recordBegin;
    c.endPeriod = recordEnd;
    auto t = windowsTimers(c);
    t->linkCurrent(true);
    t->linkCurrent(false);
    EXPECT_TRUE(periodCalls.empty()) << "the high-resolution timer needs no finer tick";
  }
}

TEST(WindowsTimers, TheProcessKeepsItsTimerResolutionWhileHidden) {
  recorded fresh;
  timerCalls c = real;
  c.setProcessInformation = recordProcessInformation;
  auto t = windowsTimers(c);
  EXPECT_EQ(asked.calls, 1);
  EXPECT_EQ(asked.process, GetCurrentProcess());
  EXPECT_EQ(asked.kind, ProcessPowerThrottling);
  EXPECT_EQ(asked.size, sizeof(PROCESS_POWER_THROTTLING_STATE));
  EXPECT_EQ(asked.state.Version, 1u);
  EXPECT_EQ(asked.state.ControlMask, 0x4u);  // PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION
  EXPECT_EQ(asked.state.StateMask, 0u);      // that throttling off
}

TEST(WindowsTimers, FunctionsTheSystemLacksAreNoError) {
  std::printf("this system: SetProcessInformation %s, timeBeginPeriod %s, high-resolution timers %s\n",
              real.setProcessInformation ? "found" : "missing", real.beginPeriod ? "found" : "missing",
              [] {
                HANDLE h = CreateWaitableTimerExW(nullptr, nullptr, 0x2, TIMER_ALL_ACCESS);
                if (h) CloseHandle(h);
                return h ? "accepted" : "refused";
              }());
  timerCalls c;
  c.createTimer = refuseHighResolution;  // and nothing else to be found
  auto t = windowsTimers(c);
  t->linkCurrent(true);
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  t->start(3000us, [&](timerId) {
    std::lock_guard lock(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, patience, [&] { return ran; }));
  lock.unlock();
  t->linkCurrent(false);
}

}  // namespace
}  // namespace quillmere
