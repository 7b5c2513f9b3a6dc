// The pointer Pipeline's per-event cost: a raw delta through scaling into the
// pending sum, and a flush of pending motion onto a live link. Each run also
// counts heap allocations per event; both paths should allocate nothing.
// Then how late the timer thread runs a 3 ms flush timer. The medians of the
// two per-event paths are printed last, beside their targets.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "core/engine.h"
#include "support/engine_access.h"
#include "support/held_timers.h"
#include "support/alloc_count.h"
#include "support/targets.h"

namespace quillmere {
namespace {

// The timers never fire: the benchmark drives every flush itself, so no
// second thread competes for the engine lock.
struct sendingEngine {
  test_support::heldTimers clock;
  engine e{engineDeps{
      .emit = [](const Event&) {},
      .save = [](const Config&) -> result<> { return {}; },
      .timer = clock,
      .closeLater = [](std::shared_ptr<link>) {},
  }};
  std::shared_ptr<link> peer = std::make_shared<link>([] {});

  // Sending after a take-over (F8), with the raw source chosen by a first
  // raw packet whose motion comes to nothing.
  sendingEngine() {
    e.enable(true);
    e.accept(peer, Config{});
    e.action(false);
    e.rawMove(1, 0, false);
    e.rawMove(-1, 0, false);
    drain();
  }
  void drain() {
    Event ev;
    const auto past = std::chrono::steady_clock::time_point{};
    while (peer->wait(past, ev) == link::wake::event) {
    }
  }
};

// A raw delta: lock, scale, remainder, add to the pending sum.
void BM_RawMove(benchmark::State& state) {
  sendingEngine s;
  int32_t step = 2;  // at speed 60: +1 pixel, then -1, so the sum moves but never fills
  bench::allocationCount count(state);
  for (auto _ : state) {
    s.e.rawMove(step, -step, false);
    step = -step;
  }
}
BENCHMARK(BM_RawMove);

// A delta and the flush that sends it as one kindMove on the link.
void BM_FlushPointer(benchmark::State& state) {
  sendingEngine s;
  bench::allocationCount count(state);
  uint64_t n = 0;
  for (auto _ : state) {
    {
      test_support::engineAccess a(s.e);
      a.addDelta(5, -3);
      benchmark::DoNotOptimize(a.flushPointer());
    }
    if (++n % 1024 == 0) s.drain();  // the writer task's part, kept off the queue's limit
  }
}
BENCHMARK(BM_FlushPointer);

// Lateness of a 3 ms timer on the program's timer service, in microseconds.
void BM_FlushTimerLateness(benchmark::State& state) {
  auto t = threadTimers();
  struct shot {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    std::chrono::steady_clock::time_point at;
  } s;
  double lateTotal = 0;
  bench::allocationCount count(state);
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
}
BENCHMARK(BM_FlushTimerLateness)->Iterations(300)->UseRealTime();

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  return quillmere::bench::runWithTargets(argc, argv, {"BM_RawMove", "BM_FlushPointer"});
}
