# Sourced by the scripts that drive the Windows program from outside: the
# packages they need, the test peer (native) and the window probe (a small
# Windows program that looks at the program's window) and the input probe
# (one that reads the desktop's key state). Sets peer_exe, probe_exe and
# input_probe_exe; exits when the peer does not build.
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
input_probe_exe=build/e2e/input_probe.exe
for tool in window_probe input_probe; do
  if [ ! "build/e2e/$tool.exe" -nt "tests/e2e/$tool.cpp" ]; then
    mkdir -p build/e2e
    x86_64-w64-mingw32-g++-posix -std=c++23 -O2 -s -static -municode -Wall -Wextra -Werror \
      -o "build/e2e/$tool.exe" "tests/e2e/$tool.cpp"
  fi
done
