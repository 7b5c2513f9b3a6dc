#!/usr/bin/env bash
# Builds the static x86_64-w64-mingw32 (posix threads) libraries the Windows
# build links: OpenSSL, libsodium and libcurl from Debian's source packages,
# GoogleTest from /usr/src/googletest, and nlohmann/json's headers.
#
# The result lives in a cache outside the tree, one prefix per key (the
# source versions, the toolchain and this script, which holds every option),
# so a second run builds nothing. A prefix appears only once complete.
# Prints the prefix on stdout; progress goes to stderr.
#
# The libraries come out the same byte for byte wherever and whenever they
# are built: each build's dates come from its source package's changelog
# (one cache serves many commits), and the random work folder is mapped
# away from what the compiler records.
#   QUILLMERE_DEPS_CACHE=DIR   the cache (/var/cache/quillmere/windows-deps)
#   QUILLMERE_DEPS_VERSIONS="openssl=V libsodium=V curl=V"
#                              exactly these Debian source versions (a
#                              rebuild of a release); one the mirrors no
#                              longer serve ends the script with status 2
#   QUILLMERE_DEPS_RECORD=FILE also write the versions chosen and the key there
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
ensure_packages $windows_packages >&2

host=x86_64-w64-mingw32
jobs=$(nproc)
log() { echo "windows-deps: $*" >&2; }

if [ -n "${QUILLMERE_DEPS_CACHE:-}" ]; then
  cache=$QUILLMERE_DEPS_CACHE
elif mkdir -p /var/cache/quillmere/windows-deps 2>/dev/null && [ -w /var/cache/quillmere/windows-deps ]; then
  cache=/var/cache/quillmere/windows-deps
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/quillmere/windows-deps
fi
mkdir -p "$cache"
# One build at a time per cache; a second caller waits, then finds it warm.
exec 9>"$cache/lock"
flock 9

# --- Debian sources, through a private apt configuration ---------------------
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

mirror_for() {  # suite: the machine's mirror serving that suite, if any
  local uri
  uri=$({
    awk -v s="$1" '
      /^#/ { next }
      /^[[:space:]]*$/ { if (ok && u) print u; u = ""; ok = 0; next }
      tolower($1) == "uris:" { u = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == s) ok = 1 }
      END { if (ok && u) print u }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    awk -v s="$1" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == s) print $i
      }' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
  } | head -n1)
  echo "$uri"
}

apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# Only the mirrors this machine's apt configuration names: no host is
# assumed for it.
main_mirror=$(mirror_for "$codename")
if [ -z "$main_mirror" ]; then
  log "the apt configuration (/etc/apt/sources.list, /etc/apt/sources.list.d/) names no mirror for $codename;"
  log "add the Debian mirror to use there, then run this again"
  exit 1
fi
security_mirror=$(mirror_for "$codename-security")
{
  echo "deb-src [signed-by=$keyring] $main_mirror $codename main"
  echo "deb-src [signed-by=$keyring] $main_mirror $codename-updates main"
  if [ -n "$security_mirror" ]; then
    echo "deb-src [signed-by=$keyring] $security_mirror $codename-security main"
  else
    log "the apt configuration names no mirror for $codename-security: security updates are not looked for"
  fi
} >"$apt_dir/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=-
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
# Downloads land in the cache, which apt's unprivileged sandbox user cannot write.
[ "$(id -u)" = 0 ] && apt_opts+=(-o APT::Sandbox::User=root)

t0=$SECONDS
if ! apt-get "${apt_opts[@]}" -qq update >&2; then
  ls "$apt_dir"/lists/*Sources* >/dev/null 2>&1 || { log "cannot read the source lists"; exit 1; }
  log "source lists not refreshed; using the ones from the last run"
fi

newest_first() {  # versions on stdin, Debian order, newest first
  local sorted=() v i
  while read -r v; do
    i=${#sorted[@]}
    sorted+=("$v")
    while [ "$i" -gt 0 ] && dpkg --compare-versions "$v" gt "${sorted[i-1]}"; do
      sorted[i]=${sorted[i-1]}; sorted[i-1]=$v; i=$((i - 1))
    done
  done
  printf '%s\n' "${sorted[@]}"
}

src_dir=$cache/sources
mkdir -p "$src_dir"
declare -A dsc pinned
for pin in ${QUILLMERE_DEPS_VERSIONS:-}; do pinned[${pin%%=*}]=${pin#*=}; done
unavailable=""  # files of newer versions already fetched in part: kept for the next try
for pkg in openssl libsodium curl; do
  if [ -n "${pinned[$pkg]:-}" ]; then
    versions=${pinned[$pkg]}
  else
    versions=$(apt-cache "${apt_opts[@]}" showsrc "$pkg" 2>/dev/null |
      awk -v p="$pkg" '/^Package: / { cur = $2 } /^Version: / && cur == p { print $2 }' | sort -u | newest_first)
  fi
  for v in $versions; do
    # A mirror may list a version whose files it does not hold yet: take the
    # newest one that downloads. Files already present are not fetched again.
    if (cd "$src_dir" && apt-get "${apt_opts[@]}" -qq source --download-only "$pkg=$v" >/dev/null 2>&1); then
      dsc[$pkg]=$src_dir/${pkg}_${v#*:}.dsc
      break
    fi
    log "$pkg $v is listed but not downloadable; trying an older version"
    unavailable+=$(apt-get "${apt_opts[@]}" -qq source --print-uris "$pkg=$v" 2>/dev/null |
      awk '{ print $2 }' || true)$'\n'
  done
  if [ -z "${dsc[$pkg]:-}" ] && [ -n "${pinned[$pkg]:-}" ]; then
    log "this machine's mirrors do not serve $pkg ${pinned[$pkg]}"
    exit 2
  fi
  [ -n "${dsc[$pkg]:-}" ] || { log "no downloadable source for $pkg"; exit 1; }
done
# Keep only the files of the chosen versions (and of the newer ones tried).
keep=$(for f in "${dsc[@]}"; do
  basename "$f"
  awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $3 }' "$f"
done)$'\n'$unavailable
for f in "$src_dir"/*; do
  if [ -f "$f" ] && ! grep -qxF "$(basename "$f")" <<<"$keep"; then rm -f "$f"; fi
done

key=$({
  cat "${dsc[openssl]}" "${dsc[libsodium]}" "${dsc[curl]}"
  dpkg-query -W -f='${Package} ${Version}\n' googletest nlohmann-json3-dev mingw-w64-x86-64-dev \
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  cat "$0"
} | sha256sum | cut -c1-16)
prefix=$cache/$key
if [ -n "${QUILLMERE_DEPS_RECORD:-}" ]; then
  for pkg in openssl libsodium curl; do
    v=$(awk '/^Version: / { print $2; exit }' "${dsc[$pkg]}")
    echo "$pkg=$v"
  done >"$QUILLMERE_DEPS_RECORD"
  echo "key=$key" >>"$QUILLMERE_DEPS_RECORD"
fi
# Prefixes unused for a month go; a hit counts as a use.
find "$cache" -mindepth 1 -maxdepth 1 -type d -regextype egrep -regex '.*/[0-9a-f]{16}' \
  -mtime +30 -exec rm -rf {} +
if [ -d "$prefix" ]; then
  touch "$prefix"
  log "cache hit, nothing to build: $prefix ($((SECONDS - t0)) s)"
  echo "$prefix"
  exit 0
fi

# --- Build --------------------------------------------------------------------
log "building into $prefix with $jobs jobs"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Installed under DESTDIR so every path inside names the final prefix.
stage=$work/dest$prefix
cc=$host-gcc-posix
cxx=$host-g++-posix

dated() {  # unpacked source: its changelog's date stands for every date its build records
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$1/debian/changelog" -STimestamp)
  export SOURCE_DATE_EPOCH
}
unpack() {  # package, dir
  dpkg-source -q --no-check -x "${dsc[$1]}" "$2" >/dev/null 2>&1
  dated "$2"
}
# Paths into the work folder, which has a random name, are recorded as
# /build. Not for OpenSSL: it compiles with paths relative to its tree, and
# keeps its compiler flags as a text in the library.
map=-ffile-prefix-map=$work=/build

build_openssl() {
  unpack openssl "$work/openssl"
  cd "$work/openssl"
  # TLS 1.2 and 1.3, AES/ChaCha, ECDHE/X25519, RSA/ECDSA/Ed25519 signatures,
  # SHA-2, HMAC, HKDF, DRBG stay; what nothing here uses goes.
  ./Configure mingw64 CC="$cc" AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
    --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module no-legacy no-engine no-dso no-autoload-config \
    no-ssl3 no-dtls no-srp no-psk no-srtp no-nextprotoneg no-comp no-ec2m no-rfc3779 no-ct no-ts no-cms \
    no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-bf no-cast no-camellia no-aria no-seed \
    no-sm2 no-sm3 no-sm4 no-whirlpool no-gost no-siphash no-scrypt
  # The directories compiled in are Windows paths only administrators can
  # write, not this machine's (on Windows a path from the root like /var/...
  # would lie on drive C:, where any user may create it).
  local dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
    "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
  make -j"$jobs" build_libs "${dirs[@]}"
  make install_dev DESTDIR="$work/dest" "${dirs[@]}"
}

build_sodium() {
  unpack libsodium "$work/libsodium"
  cd "$work/libsodium"
  # The tarball carries no configure; autogen.sh would download config.guess.
  autoreconf -if
  # No stack protector: mingw's would need libssp in every link.
  ./configure --host=$host CC="$cc $map" --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking --disable-ssp --with-pic=no
  make -j"$jobs"
  make install DESTDIR="$work/dest"
}

build_curl() {
  mkdir -p "$work/curl"
  # Debian's packaging patches change the build system (and would make make
  # regenerate it); the source fixes are all applied.
  dpkg-source -q --no-check --skip-patches -x "${dsc[curl]}" "$work/curl/src" >/dev/null 2>&1
  dated "$work/curl/src"
  cd "$work/curl/src"
  local p files
  while read -r p _; do
    case $p in ''|'#'*) continue ;; esac
    files=$(awk '/^\+\+\+ / { sub(/^[^\/]*\//, "", $2); print $2 }' "debian/patches/$p")
    if grep -qE '(^|/)(configure\.ac|Makefile\.am|[^/]*\.m4|ltmain\.sh|[^/]*\.in)$' <<<"$files"; then
      continue
    fi
    patch -p1 -s --no-backup-if-mismatch <"debian/patches/$p"
  done <debian/patches/series
  # Windows builds read the Windows root store (CURLSSLOPT_NATIVE_CA); no
  # bundle or directory of this machine is baked in.
  # OpenSSL's pkg-config files name the final prefix: look them up in the stage.
  PKG_CONFIG_SYSROOT_DIR="$work/dest" LIBS="-lws2_32 -lcrypt32 -lbcrypt" \
  ./configure --host=$host CC="$cc $map" --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking --with-openssl="$stage" --disable-openssl-auto-load-config \
    --without-ca-bundle --without-ca-path --without-ca-fallback \
    --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
    --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb \
    --disable-tls-srp --disable-netrc \
    --without-zlib --without-brotli --without-zstd --without-libpsl --without-nghttp2 --without-nghttp3 \
    --without-ngtcp2 --without-quiche --without-msh3 --without-libidn2 --without-libssh2 --without-libssh \
    --without-wolfssh --without-librtmp --without-gssapi --without-libgsasl --without-hyper
  grep -q '^#define USE_WIN32_CRYPTO 1' lib/curl_config.h || { echo "curl would not read the Windows root store"; return 1; }
  make -j"$jobs" -C lib
  make -C lib install DESTDIR="$work/dest"
  make -C include install DESTDIR="$work/dest"
}

build_gtest() {
  cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$map" -DCMAKE_CXX_FLAGS="$map" \
    -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=ON
  cmake --build "$work/googletest" -j "$jobs"
  DESTDIR="$work/dest" cmake --install "$work/googletest"
}

run() {  # library: build it with its log in the work dir, say how long it took
  local t=$SECONDS
  # Run apart and waited for, so that the first failing step stops it.
  (set -e; "build_$1") >"$work/$1.log" 2>&1 &
  if wait $!; then
    log "$1 built in $((SECONDS - t)) s"
  else
    log "$1 failed; the end of its log:"
    tail -n 40 "$work/$1.log" >&2
    return 1
  fi
}

t_build=$SECONDS
run openssl & openssl_job=$!
run sodium & sodium_job=$!
run gtest & gtest_job=$!
status=0
wait $openssl_job || status=1
if [ $status = 0 ]; then
  run curl || status=1
fi
wait $sodium_job || status=1
wait $gtest_job || status=1
[ $status = 0 ] || { log "build failed"; exit 1; }

# The JSON reader is header-only: the same headers as the native build.
cp -r /usr/include/nlohmann "$stage/include/"
rm -f "$stage"/lib/*.la
# Consumers link everything statically; the pkg-config files name the prefix.
sed -i "s|$work/dest||g" "$stage"/lib/pkgconfig/*.pc
rm -rf "$stage/share" "$stage/bin"
mv -T "$stage" "$prefix"
log "done in $((SECONDS - t_build)) s: $prefix ($(du -sh "$prefix" | cut -f1))"
echo "$prefix"
