// The pointer pipeline's per-event cost: a raw delta through scaling into the
// pending sum, and a flush of pending motion onto a live link. Each run also
// counts heap allocations per event; both paths should allocate nothing.
// Last, how late the timer thread runs a 3 ms flush timer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <new>

#include "core.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Out of line so the compiler never pairs an inlined free with a new.
[[gnu::noinline]] void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quillmere {
namespace {

// Timers that never fire: the benchmark drives every flush itself, so no
// second thread competes for the engine lock.
class idleTimers final : public timers {
 public:
  timerId start(std::chrono::microseconds, std::function<void(timerId)>) override { return ++last_; }
  void stop(timerId) override {}

 private:
  timerId last_ = 0;
};

struct sendingEngine {
  idleTimers clock;
  engine e{engineDeps{
      .emit = [](const Event&) {},
      .save = [](const Config&) -> result<> { return {}; },
      .timer = &clock,
      .closeLater = [](std::shared_ptr<link>) {},
  }};
  std::shared_ptr<link> peer = std::make_shared<link>([] {});

  sendingEngine() {
    std::lock_guard lock(e.mu);
    e.ready = true;
    e.peer = peer;
    e.sending = true;
    e.pointer.mode = sourceRaw;
  }
  void drain() {
    Event ev;
    const auto past = std::chrono::steady_clock::time_point{};
    while (peer->wait(past, ev) == link::wake::event) {
    }
  }
};

void countAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/event"] = benchmark::Counter(
      double(allocations.load(std::memory_order_relaxed) - before) / double(state.iterations()));
}

// A raw delta: lock, scale, remainder, add to the pending sum.
void BM_rawMove(benchmark::State& state) {
  sendingEngine s;
  int32_t step = 2;  // at speed 60: +1 pixel, then -1, so the sum moves but never fills
  const uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    s.e.rawMove(step, -step, false);
    step = -step;
  }
  countAllocations(state, before);
}
BENCHMARK(BM_rawMove);

// A delta and the flush that sends it as one kindMove on the link.
void BM_flushPointer(benchmark::State& state) {
  sendingEngine s;
  const uint64_t before = allocations.load(std::memory_order_relaxed);
  uint64_t n = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(s.e.mu);
      s.e.addDelta(5, -3);
      benchmark::DoNotOptimize(s.e.flushPointer());
    }
    if (++n % 1024 == 0) s.drain();  // the writer task's part, kept off the queue's limit
  }
  countAllocations(state, before);
}
BENCHMARK(BM_flushPointer);

// Lateness of a 3 ms timer on the program's timer service, in microseconds.
void BM_flushTimerLateness(benchmark::State& state) {
  auto t = threadTimers();
  struct shot {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    std::chrono::steady_clock::time_point at;
  } s;
  double lateTotal = 0;
  const uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    s.fired = false;
    const auto due = std::chrono::steady_clock::now() + flushDelay;
    // One pointer of capture, as the engine's own actions: no allocation.
    t->start(flushDelay, [p = &s](timerId) {
      std::lock_guard lock(p->mu);
      p->at = std::chrono::steady_clock::now();
      p->fired = true;
      p->cv.notify_one();
    });
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.fired; });
    lateTotal += std::chrono::duration<double, std::micro>(s.at - due).count();
  }
  state.counters["late_us"] = lateTotal / double(state.iterations());
  countAllocations(state, before);
}
BENCHMARK(BM_flushTimerLateness)->Iterations(300)->UseRealTime();

}  // namespace
}  // namespace quillmere

BENCHMARK_MAIN();
