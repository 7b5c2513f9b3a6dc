// Counts every heap allocation the program makes, for benchmarks that show a
// path allocates nothing. Replaces the global operator new: include it in
// exactly one source file of a benchmark program.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace quillmere::bench {

inline std::atomic<uint64_t> allocations{0};

// Sets the counter "allocs/event" to the allocations per iteration of
// `state` made between its construction and its end (after the loop).
class allocationCount {
 public:
  explicit allocationCount(benchmark::State& state) : state_(state) {}
  ~allocationCount() {
    const uint64_t made = allocations.load(std::memory_order_relaxed) - before_;
    state_.counters["allocs/event"] = double(made) / double(state_.iterations());
  }
  allocationCount(const allocationCount&) = delete;
  allocationCount& operator=(const allocationCount&) = delete;

 private:
  benchmark::State& state_;
  const uint64_t before_ = allocations.load(std::memory_order_relaxed);
};

}  // namespace quillmere::bench

// The library's array and no-throw forms call these, so they are counted
// too. Out of line so the compiler never pairs an inlined free with a new.
[[gnu::noinline]] void* operator new(std::size_t n) {
  quillmere::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t align) {
  quillmere::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a non-zero multiple of the alignment.
  if (void* p = std::aligned_alloc(a, n == 0 ? a : (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
