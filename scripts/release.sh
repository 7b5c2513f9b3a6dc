#!/usr/bin/env bash
# Makes a release of the tagged commit, or checks one; docs/releasing.md has
# the maintainer's steps around it.
#
#   scripts/release.sh vX.Y.Z
#       Builds the program from a clean checkout of the tag in a fresh
#       folder, checks it as the updater will treat it, and writes
#       dist/vX.Y.Z/: the program, SHA256SUMS, build-record.txt, notes.md.
#       Refused (status 1) unless the tag is "v" and the tree's version, the
#       tag names HEAD and the tree has no uncommitted changes.
#   scripts/release.sh --verify FILE vX.Y.Z RECORD
#       Rebuilds the tag with the toolchain and library versions RECORD (a
#       build-record.txt) names and compares FILE with it, its signature
#       removed: 0 identical, 1 different, 2 this machine lacks a version
#       the record names.
#   scripts/release.sh --test EXE
#       The test command's share: the release checks on EXE (a program built
#       by scripts/windows-build.sh), the native tree compiled at Release,
#       signing with a throwaway certificate, and a second build of the
#       program from a fresh clone, compared byte for byte.
#
# Signing: with QUILLMERE_SIGN_PKCS12 (a PKCS#12 file) and
# QUILLMERE_SIGN_PASSWORD_FILE (a file holding its password) set, the release
# is signed with osslsigncode after the reproducible build.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The updater's bounds on a package's size.
size_limit=67108864
# The Debian packages whose versions decide the program's bytes: the
# compiler, binutils, the Windows headers and runtime, the JSON reader.
toolchain="gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev nlohmann-json3-dev"

die() {  # status, reason: one line
  echo "release: $2" >&2
  exit "$1"
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-release.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# A checkout of COMMIT in a new folder. Cloned with --shared, so that a
# commit no branch holds yet (the test command's view of a changed tree) is
# there too.
checkout() {  # commit, folder
  git clone -q --shared --no-checkout "$root" "$2"
  git -C "$2" -c advice.detachedHead=false checkout -q "$1"
}

# The native tree at Release (-O3), configured in FOLDER/build/release.
configure_native() {  # source folder
  cmake -S "$1" -B "$1/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
}
build_native() {  # source folder, targets...
  local dir=$1/build/release targets=() t
  shift
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}" >&2
}

# The program of the checkout in FOLDER; prints its path. Fails with
# windows-build.sh's status (2: a library version the mirrors lack).
build_program() {  # folder
  (cd "$1" && scripts/windows-build.sh quillmere-exe >&2) || return $?
  echo "$1/build/windows/Quillmere-$(cat "$1/build/windows/version.txt").exe"
}

# The checks the updater's rules make on a published program.
check_program() {  # exe, version, pecheck tool
  local exe=$1 version=$2 size
  [ "$(basename "$exe")" = "Quillmere-$version.exe" ] ||
    die 1 "the program is named $(basename "$exe"), not Quillmere-$version.exe"
  size=$(stat -c %s "$exe")
  [ "$size" -ge 1 ] && [ "$size" -le $size_limit ] ||
    die 1 "the program has $size bytes; the updater takes 1..$size_limit"
  x86_64-w64-mingw32-windres -i "$exe" -O res -o "$scratch/resources.res"
  grep -qaF "<assemblyIdentity version=\"$version.0\" " "$scratch/resources.res" ||
    die 1 "the program's manifest does not say version $version.0"
  grep -qaF "Quillmere $version  ·  双机键鼠" "$exe" || die 1 "the program holds no window title for $version"
  "$3" "$exe" || die 1 "the updater would refuse the program"
  echo "== release checks passed: $(basename "$exe"), $size bytes, manifest $version.0, title, PE headers"
}

# The signed copy of EXE, written to OUT.
sign() {  # exe, pkcs12, password file, out
  osslsigncode sign -pkcs12 "$2" -readpass "$3" -h sha256 -n Quillmere -in "$1" -out "$4" >/dev/null
}

# Whether the file carries an Authenticode signature (the certificate table
# in the PE header's data directories). A file objdump cannot read is not.
signed() {  # file
  local size
  size=$(x86_64-w64-mingw32-objdump -p "$1" | awk '/Security Directory/ { print $4 }') || return 1
  [ -n "$size" ] && [ "$size" != 00000000 ]
}

sha() { sha256sum "$1" | cut -d' ' -f1; }

# The installed versions of the toolchain, one "package=version" a line.
toolchain_versions() {
  for p in $toolchain; do echo "$p=$(dpkg-query -W -f='${Version}' "$p")"; done
}

release() {  # tag
  local tag=$1
  [ -z "$(git status --porcelain --untracked-files=no)" ] || die 1 "the tree has uncommitted changes"
  local commit
  commit=$(git rev-parse -q --verify "$tag^{commit}") || die 1 "no tag $tag"
  [ "$commit" = "$(git rev-parse HEAD)" ] || die 1 "$tag names ${commit:0:12}, not HEAD $(git rev-parse --short=12 HEAD)"

  local src=$scratch/src
  checkout "$commit" "$src"
  configure_native "$src"
  local tool_dir=$src/build/release version
  version=$(cat "$tool_dir/version.txt")
  [ "$tag" = "v$version" ] || die 1 "the tag $tag is not v$version, the tree's version"
  build_native "$src" quillmere-pecheck

  echo "== building $tag (${commit:0:12}) in a fresh folder"
  local t=$SECONDS exe
  exe=$(QUILLMERE_DEPS_RECORD=$scratch/deps.txt build_program "$src")
  echo "== built in $((SECONDS - t)) s"
  check_program "$exe" "$version" "$tool_dir/quillmere-pecheck"

  local out=$root/dist/$tag name
  name=$(basename "$exe")
  rm -rf "$out"
  mkdir -p "$out"
  cp "$exe" "$out/$name.unsigned"
  local unsigned_sha signed_sha=""
  unsigned_sha=$(sha "$out/$name.unsigned")
  if [ -n "${QUILLMERE_SIGN_PKCS12:-}" ]; then
    [ -f "${QUILLMERE_SIGN_PASSWORD_FILE:-}" ] || die 1 "QUILLMERE_SIGN_PASSWORD_FILE names no file"
    sign "$out/$name.unsigned" "$QUILLMERE_SIGN_PKCS12" "$QUILLMERE_SIGN_PASSWORD_FILE" "$out/$name"
    rm "$out/$name.unsigned"
    check_program "$out/$name" "$version" "$tool_dir/quillmere-pecheck"
    signed_sha=$(sha "$out/$name")
  else
    mv "$out/$name.unsigned" "$out/$name"
  fi
  (cd "$out" && sha256sum "$name" >SHA256SUMS)
  {
    echo "tag=$tag"
    echo "commit=$commit"
    echo "SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")"
    toolchain_versions
    grep -v '^key=' "$scratch/deps.txt"
    echo "cache-key=$(sed -n 's/^key=//p' "$scratch/deps.txt")"
    echo "sha256-unsigned=$unsigned_sha"
    [ -z "$signed_sha" ] || echo "sha256-signed=$signed_sha"
  } >"$out/build-record.txt"
  {
    echo "# Quillmere $version"
    echo
    echo "Download \`$name\` (the updater takes only this file)."
    echo
    echo "SHA-256: \`$(sha "$out/$name")\`"
    [ -z "$signed_sha" ] || echo "(signed; the unsigned build has SHA-256 \`$unsigned_sha\`)"
    echo
    echo "Anyone can rebuild it from this tag and compare:"
    echo "\`bash scripts/release.sh --verify $name $tag build-record.txt\`"
  } >"$out/notes.md"
  echo "== dist/$tag: $name ($(stat -c %s "$out/$name") bytes), SHA256SUMS, build-record.txt, notes.md"
  cat "$out/SHA256SUMS"
}

verify() {  # file, tag, record
  local file=$1 tag=$2 record=$3
  [ -f "$file" ] || die 1 "no file $file"
  [ -f "$record" ] || die 1 "no record $record"
  field() { sed -n "s/^$1=//p" "$record"; }
  local p want have
  for p in $toolchain; do
    want=$(field "$p")
    have=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)
    [ "$want" = "$have" ] || die 2 "the record names $p $want; this machine has ${have:-none}"
  done
  local commit
  commit=$(git rev-parse -q --verify "$tag^{commit}") || die 1 "no tag $tag here"
  [ "$commit" = "$(field commit)" ] || die 1 "$tag names ${commit:0:12}; the record names $(field commit)"

  local src=$scratch/src exe status=0
  checkout "$commit" "$src"
  echo "== rebuilding $tag (${commit:0:12}) with the record's versions"
  exe=$(QUILLMERE_DEPS_VERSIONS="openssl=$(field openssl) libsodium=$(field libsodium) curl=$(field curl)" \
    SOURCE_DATE_EPOCH=$(field SOURCE_DATE_EPOCH) build_program "$src") || status=$?
  # windows-deps.sh says which library version is missing.
  [ $status = 0 ] || exit $status

  local compared=$file
  if signed "$file"; then
    osslsigncode remove-signature -in "$file" -out "$scratch/unsigned.exe" >/dev/null
    compared=$scratch/unsigned.exe
  fi
  if cmp -s "$compared" "$exe"; then
    echo "== identical: $file is $tag as built here (SHA-256 $(sha "$exe"))"
    exit 0
  fi
  echo "== different: $file is not $tag as built here ($(sha "$compared") against $(sha "$exe"))"
  exit 1
}

self_test() {  # exe
  local exe=$1 version
  version=$(cat "$(dirname "$exe")/version.txt")

  echo "== native tree at Release (-O3): the library, the test support and the programs"
  local t=$SECONDS
  configure_native "$root"
  build_native "$root" quillmere quillmere_test_support quillmere-pecheck quillmere-peer quillmere-native
  echo "== compiled in $((SECONDS - t)) s"
  check_program "$exe" "$version" "$root/build/release/quillmere-pecheck"

  echo "== signing with a throwaway certificate"
  local cert=$scratch/cert
  mkdir "$cert"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Quillmere test signing" \
    -keyout "$cert/key.pem" -out "$cert/cert.pem" 2>/dev/null
  openssl rand -hex 16 >"$cert/password"
  openssl pkcs12 -export -inkey "$cert/key.pem" -in "$cert/cert.pem" -out "$cert/signer.p12" \
    -passout "file:$cert/password"
  sign "$exe" "$cert/signer.p12" "$cert/password" "$scratch/signed.exe"
  osslsigncode verify -CAfile "$cert/cert.pem" -in "$scratch/signed.exe" >"$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log"; die 1 "the signature does not verify against its certificate"; }
  osslsigncode remove-signature -in "$scratch/signed.exe" -out "$scratch/stripped.exe" >/dev/null
  cmp -s "$scratch/stripped.exe" "$exe" || die 1 "removing the signature does not give back the unsigned program"
  echo "== signed ($(sha "$scratch/signed.exe")): verifies against the certificate; without it, the unsigned bytes"

  echo "== the program a second time, from a fresh clone in another folder"
  # A tree with changes is compared as it stands, with the date its build used.
  local commit epoch
  commit=$(git stash create)
  commit=${commit:-HEAD}
  epoch=$(sed -n 's/^QUILLMERE_SOURCE_DATE_EPOCH:STRING=//p' "$(dirname "$exe")/CMakeCache.txt")
  [ -z "$(git status --porcelain --untracked-files=normal | grep '^??' || true)" ] ||
    echo "   (files git does not track are not in the clone)"
  t=$SECONDS
  checkout "$commit" "$scratch/clone"
  local again
  again=$(SOURCE_DATE_EPOCH=$epoch build_program "$scratch/clone")
  if cmp -s "$again" "$exe"; then
    echo "== reproduced byte for byte in $((SECONDS - t)) s: SHA-256 $(sha "$exe")"
  else
    die 1 "the second build differs from $exe ($(sha "$again") against $(sha "$exe"))"
  fi
}

# A maintainer's or a packager's machine may be as fresh as the test
# command's: the native tools, the cross build and the signing tool.
. scripts/packages.sh
ensure_packages $native_packages $windows_packages

case ${1:-} in
  --verify) [ $# = 4 ] || die 1 "usage: release.sh --verify FILE vX.Y.Z RECORD"; verify "$2" "$3" "$4" ;;
  --test) [ $# = 2 ] || die 1 "usage: release.sh --test EXE"; self_test "$2" ;;
  v*) [ $# = 1 ] || die 1 "usage: release.sh vX.Y.Z"; release "$1" ;;
  *) die 1 "usage: release.sh vX.Y.Z | --verify FILE vX.Y.Z RECORD | --test EXE" ;;
esac
