// The engine's per-event cost on its three hot paths: a captured key while
// sending, a received input frame while receiving, and the edge test of a
// pointer motion (the common miss, and a full crossing with its return).
// Each run also counts heap allocations per event; none should allocate.
// The medians are printed last, beside their targets.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/engine.h"
#include "support/engine_access.h"
#include "support/held_timers.h"
#include "support/alloc_count.h"
#include "support/targets.h"

namespace quillmere {
namespace {

// A ready engine on an 800 x 600 screen, connected to a live link whose
// writer's part the benchmark plays by draining it.
// The timers never fire: these paths start none, and no timer thread
// competes for the engine lock.
struct connectedEngine {
  test_support::heldTimers timer;
  engine e{engineDeps{
      .emit = [](const Event& ev) { benchmark::DoNotOptimize(ev); },
      .save = [](const Config&) -> result<> { return {}; },
      .timer = timer,
      .closeLater = [](std::shared_ptr<link>) {},
  }};
  std::shared_ptr<link> peer = std::make_shared<link>([] {});
  uint64_t events = 0;

  connectedEngine() {
    e.enable(true);
    e.resize(800, 600);
    // Connected, with the peer's heartbeat placing its screen on the right.
    e.accept(peer, Config{});
    e.receive(peer.get(), Event{kindHeartbeat, heartbeatMagic - sideRight, 640 << 16 | 480});
  }
  // Every so often, well before the out queue could fill.
  void drainSometimes() {
    if (++events % 512 != 0) return;
    Event ev;
    while (peer->wait(timePoint{}, ev) == link::wake::event) {
    }
  }
};

// A key press or release while sending: withheld and put on the link.
void BM_CaptureWhileSending(benchmark::State& state) {
  connectedEngine c;
  c.e.action(false);
  bool down = true;
  bench::allocationCount count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.e.capture(Event{kindKey, 65, down}));
    down = !down;
    c.drainSometimes();
  }
}
BENCHMARK(BM_CaptureWhileSending);

// An input frame while receiving: checked, tracked and handed to emit.
void BM_ReceiveWhileReceiving(benchmark::State& state) {
  connectedEngine c;
  c.e.receive(c.peer.get(), Event{kindTakeControl});
  const Event frames[] = {{kindKey, 65, 1}, {kindMove, -3, 5}, {kindKey, 65, 0}, {kindPosition, 400, 300}};
  size_t i = 0;
  bench::allocationCount count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.e.receive(c.peer.get(), frames[i++ % 4]));
  }
}
BENCHMARK(BM_ReceiveWhileReceiving);

// Pointer motion inside the screen: the arming band, no crossing.
void BM_CrossMiss(benchmark::State& state) {
  connectedEngine c;
  int32_t x = 400;
  bench::allocationCount count(state);
  for (auto _ : state) {
    test_support::engineAccess a(c.e);
    benchmark::DoNotOptimize(a.cross(x, 300, 1, 0));
    x = x == 400 ? 401 : 400;
  }
}
BENCHMARK(BM_CrossMiss);

// Over the edge and straight back: arm, cross, return (per pair).
void BM_CrossAndReturn(benchmark::State& state) {
  connectedEngine c;
  bench::allocationCount count(state);
  for (auto _ : state) {
    {
      test_support::engineAccess a(c.e);
      a.cross(400, 300, 1, 0);
      benchmark::DoNotOptimize(a.cross(799, 300, 1, 0));
      benchmark::DoNotOptimize(a.sendMove(-15, 0));
    }
    c.drainSometimes();
  }
}
BENCHMARK(BM_CrossAndReturn);

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  return quillmere::bench::runWithTargets(
      argc, argv, {"BM_CaptureWhileSending", "BM_ReceiveWhileReceiving", "BM_CrossMiss", "BM_CrossAndReturn"});
}
