#!/usr/bin/env bash
# Cross-builds the Windows program and the Windows test programs into
# build/windows (Release: the program comes out stripped). Arguments, when
# given, name the only targets to build (e.g. quillmere-exe).
#
# The program is the same byte for byte for one commit, wherever and
# whenever it is built: the link records the commit's time
# (SOURCE_DATE_EPOCH, unless the caller sets it) and no folder of this
# machine. So this is the program a release of the commit ships.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/packages.sh
ensure_packages $windows_packages

prefix=$(scripts/windows-deps.sh)
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)}
[ -n "$epoch" ] || echo "windows-build: not a git checkout; the program records the time of its link" >&2
dir=build/windows
# A new prefix invalidates every library location found before.
fresh=()
if [ -f "$dir/CMakeCache.txt" ] &&
    ! grep -qxF "QUILLMERE_DEPS_PREFIX:PATH=$prefix" "$dir/CMakeCache.txt"; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DQUILLMERE_DEPS_PREFIX="$prefix" \
  -DQUILLMERE_SOURCE_DATE_EPOCH="$epoch" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"

exe=$dir/Quillmere-$(cat "$dir/version.txt").exe
if [ -f "$exe" ]; then echo "== windows program: $exe ($(stat -c %s "$exe") bytes)"; fi
