# Sourced by the scripts that drive the Windows program from outside: the
# packages they need, the test peer (native) and the window probe (a small
# Windows program that looks at the program's window). Sets peer_exe and
# probe_exe; exits when the peer does not build.
. scripts/packages.sh
ensure_packages $native_packages $windows_packages
if [ ! -f build/native/CMakeCache.txt ]; then
  cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! built=$(cmake --build build/native --target quillmere-peer 2>&1); then
  printf '%s\n' "$built"
  echo "FAIL  the test peer builds"
  exit 1
fi
peer_exe=build/native/quillmere-peer
probe_exe=build/e2e/window_probe.exe
if [ ! "$probe_exe" -nt tests/e2e/window_probe.cpp ]; then
  mkdir -p build/e2e
  x86_64-w64-mingw32-g++-posix -std=c++23 -O2 -s -static -municode -Wall -Wextra -Werror \
    -o "$probe_exe" tests/e2e/window_probe.cpp
fi
