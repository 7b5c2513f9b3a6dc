#!/usr/bin/env bash
# Checks the includes against the order of units, then builds and runs
# every test: the native suite plain, under ASan+UBSan and under TSan, a
# bounded run of every fuzz target (their clang build also checks the lock
# annotations of the library, the tests and the benchmarks), the Windows
# suite under Wine with the release checks on its program (and a second,
# byte-identical build of it from a fresh clone), a soak of the headless
# program, then a short benchmark run.
#   QUILLMERE_SOAK_SECONDS=N  length of the soak stage (60 s by default); the
#                             suites run their own 10-second soak regardless
#   QUILLMERE_SOAK_SEED=N     its seed (1)
#   QUILLMERE_FUZZ_SECONDS=N  each fuzz target's run (20 s by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/check-includes.sh
. scripts/packages.sh
ensure_packages $native_packages

jobs=$(nproc)
soak_seconds=${QUILLMERE_SOAK_SECONDS:-60}
unset QUILLMERE_SOAK_SECONDS
build_native() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_ctest() {  # dir, label
  echo "== tests: $2"
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 300
}

build_native build/native
run_ctest build/native native

build_native build/asan -DQUILLMERE_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_ctest build/asan "ASan+UBSan"

build_native build/tsan -DQUILLMERE_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build/tsan TSan

scripts/fuzz.sh

if [ -x scripts/windows-test.sh ]; then
  scripts/windows-test.sh
fi

echo "== soak: ${soak_seconds} s against the headless program"
QUILLMERE_SOAK_SECONDS=$soak_seconds build/native/soak_test | tee build/native/soak.log
grep '^soak ' build/native/soak.log > build/native/soak-figures.txt

echo "== benchmarks (figures only, nothing asserted)"
for b in build/native/*_bench; do
  [ -x "$b" ] || continue
  echo "== benchmark: $(basename "$b")"
  "$b" --benchmark_min_time=0.05 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
done
echo "== benchmark: soak (resources of the headless program, start after warm-up and end; bounded by the soak's own test)"
cat build/native/soak-figures.txt
if [ -f build/windows/figures.txt ]; then
  echo "== benchmark: Windows (measured under Wine by scripts/windows-test.sh)"
  cat build/windows/figures.txt
fi
