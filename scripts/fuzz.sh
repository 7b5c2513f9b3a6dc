#!/usr/bin/env bash
# Builds the fuzz targets with clang-19 into build/fuzz, the library with its
# lock annotations checked (-Wthread-safety), the tests and the benchmarks
# compiled for that check alone, and runs each target (or
# only those named; as many at once as there are cores) for
# QUILLMERE_FUZZ_SECONDS seconds (20 by default) from its seed corpus,
# under ASan and UBSan, printing libFuzzer's summary. A crash, a broken
# invariant or a sanitizer report fails the run; the input that did it is
# kept as build/fuzz/<target>-crash-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/packages.sh
ensure_packages $native_packages $clang_packages

CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_FUZZ=ON \
  -DQUILLMERE_THREAD_SAFETY=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)"

seconds=${QUILLMERE_FUZZ_SECONDS:-20}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
# libFuzzer runs on one core: as many targets at once as there are cores.
at_once=$(nproc)
echo "== fuzz: ${#targets[@]} targets, $seconds s each, up to $at_once at once"
fuzz_one() {  # name: runs it, leaves its log and, on failure, a .failed mark
  local name=$1 found=build/fuzz/corpus/$1  # what runs add; the seeds stay as they are
  mkdir -p "$found"
  rm -f "build/fuzz/$name.failed"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/$name-" "$found" "fuzz/corpus/$name" >"build/fuzz/$name.log" 2>&1 ||
    touch "build/fuzz/$name.failed"
}
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n || true; done
  fuzz_one "$name" &
done
wait
failed=0
for name in "${targets[@]}"; do
  log=build/fuzz/$name.log
  if [ -e "build/fuzz/$name.failed" ]; then
    echo "== fuzz: $name FAILED"
    tail -n 60 "$log"
    failed=1
    continue
  fi
  echo "$name: $(grep -m1 -E '^Done [0-9]+ runs' "$log"); $(grep -E 'DONE +cov' "$log" | tail -n1 | tr -s ' \t' ' ')"
done
exit $failed
