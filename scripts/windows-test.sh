#!/usr/bin/env bash
# Builds the Windows programs and runs the Windows test suite under Wine, in
# a fresh Wine prefix on a private X display, both removed afterwards; then
# the release checks on the program it built, with a second build of it from
# a fresh clone (scripts/release.sh --test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rm -f build/windows/figures.txt  # no figures of an earlier run
scripts/windows-build.sh

. scripts/wine-env.sh
trap wine_stop EXIT
trap 'exit 130' INT TERM
t=$SECONDS
wine_start
echo "== Wine ready in $((SECONDS - t)) s (display $DISPLAY)"

echo "== tests: Windows (Wine)"
# One program at a time: the input tests share the one desktop, cursor and
# keyboard state.
ctest --test-dir build/windows -j 1 --output-on-failure --timeout 300 </dev/null

echo "== tests: end to end (the program under Wine, the test peer as the Mac)"
tests/e2e/windows_e2e.sh

# The end-to-end test wrote its figures afresh; the user-level figures, the
# replay cost and the flush timer's lateness join them, for the benchmark
# stage of scripts/test.sh to print.
echo "== benchmark: start, key and pointer latency of the program under Wine"
# Figures are never a verdict: a run that cannot measure them says so there.
tests/e2e/windows_figures.sh ||
  echo "user-level figures under Wine: not measured (tests/e2e/windows_figures.sh failed)" | tee -a build/windows/figures.txt
echo "== benchmark: doInput under Wine"
"$wine" build/windows/input_windows_bench.exe </dev/null | tr -d '\r' | tee -a build/windows/figures.txt
echo "== benchmark: the pointer timers under Wine"
"$wine" build/windows/timers_windows_bench.exe </dev/null | tr -d '\r' | tee -a build/windows/figures.txt

echo "== release: the checks on the program, signing, and a second build from a fresh clone"
scripts/release.sh --test "build/windows/Quillmere-$(cat build/windows/version.txt).exe"
