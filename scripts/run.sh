#!/usr/bin/env bash
# Shows the program working on this one machine: the test peer plays the Mac
# on 127.0.0.1:47829, and the Windows program runs under Wine with settings
# that point at it (on $DISPLAY, or on a private Xvfb screen when there is
# none). A screenshot goes to build/screenshot.png; the peer's output shows
# the pairing and the frames arriving. Runs until Ctrl+C or --seconds N.
#
# Until the Windows program can be built, the headless Linux program
# (quillmere-native) stands in for it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage="usage: scripts/run.sh [--seconds N]"
seconds=""
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
      seconds=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

port=47829
# Time the program gets to start, pair and draw before the screenshot.
settle=8
. scripts/packages.sh
ensure_packages $native_packages $windows_packages

cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$(nproc)" --target quillmere-peer
windows=""
if [ -f src/shell/main_windows.cpp ] && scripts/windows-build.sh quillmere-exe; then
  windows=build/windows/Quillmere-$(cat build/windows/version.txt).exe
else
  echo "== the Windows program is not available; the headless Linux program stands in"
  cmake --build build/native -j "$(nproc)" --target quillmere-native
fi

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-run.XXXXXX")
peer_pid=""
app_pid=""
tail_pid=""
. scripts/wine-env.sh
cleanup() {
  trap - EXIT INT TERM
  for pid in $tail_pid $app_pid $peer_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $tail_pid $app_pid $peer_pid; do wait "$pid" 2>/dev/null || true; done
  wine_stop
  rm -rf "$run_dir"
  echo "== stopped; everything started here is gone"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A fresh six-digit code, stored as plain digits (the settings reader takes
# them as they are).
code=$(printf '%06d' $(( $(od -An -N4 -tu4 /dev/urandom) % 1000000 )))
settings="{\"Host\":\"127.0.0.1\",\"Secret\":\"$code\",\"Swap\":false}"

build/native/quillmere-peer --port "$port" --code "$code" --side 1 </dev/null >"$run_dir/peer.log" 2>&1 &
peer_pid=$!
for _ in $(seq 100); do
  grep -q '^listening' "$run_dir/peer.log" && break
  kill -0 "$peer_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^listening' "$run_dir/peer.log"; then
  echo "== the peer could not listen on 127.0.0.1:$port:" >&2
  cat "$run_dir/peer.log" >&2
  exit 1
fi

if [ -n "$windows" ]; then
  wine_start use-display
  appdata=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming
  mkdir -p "$appdata/Quillmere"
  printf '%s' "$settings" >"$appdata/Quillmere/settings.json"
  "$wine" "$windows" </dev/null >"$run_dir/app.log" 2>&1 &
  app_pid=$!
  what="$(basename "$windows") under Wine on display $DISPLAY"
else
  mkdir -p "$run_dir/config"
  printf '%s' "$settings" >"$run_dir/config/settings.json"
  build/native/quillmere-native --config "$run_dir/config/settings.json" </dev/null >"$run_dir/app.log" 2>&1 &
  app_pid=$!
  what="build/native/quillmere-native (headless)"
fi

sleep "$settle"
shot=""
if [ -n "$windows" ] && import -window root build/screenshot.png 2>/dev/null; then
  shot=build/screenshot.png
fi

echo "== running:"
echo "   peer:    build/native/quillmere-peer on 127.0.0.1:$port, code $code"
echo "   program: $what, settings Host 127.0.0.1, the same code"
[ -n "$shot" ] && echo "   screenshot: $shot"
if [ -z "$windows" ]; then
  echo "== program output:"
  cat "$run_dir/app.log"
fi
echo "== peer output (paired, then the frames that arrive):"
tail -n +1 -f "$run_dir/peer.log" &
tail_pid=$!
if [ -n "$seconds" ]; then
  sleep "$(( seconds > settle ? seconds - settle : 0 ))"
else
  echo "== Ctrl+C ends it"
  wait "$app_pid" || true
  echo "== the program ended"
fi
