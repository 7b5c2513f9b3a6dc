# Sourced by the other scripts: installs the Debian packages a step needs,
# once, and only those that are missing.
native_packages="cmake ninja-build g++ pkg-config libssl-dev libsodium-dev libcurl4-openssl-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev openssl curl
  python3 python3-openssl libsodium23"
# The clang builds: the check of the lock annotations and the fuzz targets.
clang_packages="clang-19 libclang-rt-19-dev"
windows_packages="g++-mingw-w64-x86-64-posix wine64 xvfb autoconf automake libtool make dpkg-dev
  patch perl cmake ninja-build googletest nlohmann-json3-dev python3
  fonts-wqy-microhei xdotool x11-utils imagemagick osslsigncode"

ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
