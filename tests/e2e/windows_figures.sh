#!/usr/bin/env bash
# User-level figures of the real Windows program under Wine, with the test
# peer as the Mac on $QUILLMERE_E2E_HOST:47829 (127.0.0.1 by default): the
# start to the first link, and the key and pointer-motion latency from an
# XTest event on the program's X display to the peer's frame line
# (tests/e2e/input_figures.py says what each covers). Runs in a fresh Wine
# prefix on a private Xvfb screen, appends the figures to
# build/windows/figures.txt for the benchmark stage of scripts/test.sh, and
# checks nothing but that they could be measured.
#
#   tests/e2e/windows_figures.sh [PROGRAM.exe]    (build/windows/Quillmere-<version>.exe,
#                                        the version from build/windows/version.txt)
set -euo pipefail
exec </dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

exe=${1:-build/windows/Quillmere-$(cat build/windows/version.txt 2>/dev/null).exe}
[ -f "$exe" ] || { echo "FAIL  the Windows program $exe is missing (scripts/windows-build.sh makes it)" >&2; exit 1; }
host=${QUILLMERE_E2E_HOST:-127.0.0.1}
code=042917
figures=build/windows/figures.txt

. tests/e2e/tools.sh

. scripts/wine-env.sh
run=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-figures.XXXXXX")
cleanup() {
  wine_stop
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A copy, so that a rebuild meanwhile cannot change the program measured.
cp "$exe" "$run/"
exe=$run/$(basename "$exe")
t=$SECONDS
wine_start
echo "== figures: Wine ready in $((SECONDS - t)) s (display $DISPLAY)"
appdata=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Quillmere
mkdir -p "$appdata"
# Full speed: a frame then carries the motions' own sum, which tells the
# motion stream's frames apart.
printf '{"Host":"%s","Secret":"%s","Swap":false,"PointerSpeed":100}' "$host" "$code" >"$appdata/settings.json"

mkdir -p "$(dirname "$figures")"
python3 tests/e2e/input_figures.py --wine "$wine" --exe "$exe" --probe "$probe_exe" \
  --peer "$peer_exe" --host "$host" --code "$code" | tee -a "$figures"
echo "== figures: measured in $((SECONDS - t)) s"
