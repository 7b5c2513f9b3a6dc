# Sourced by windows-test.sh and run.sh: a private Wine world for one run.
# wine_start makes a fresh prefix in a temporary directory, a private X
# display (Xvfb) unless one is given, the registry fixes, and a wineserver
# detached from our output; wine_stop undoes all of it. Safe to call
# wine_stop more than once, and after a partial wine_start.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
wine_xvfb_pid=""
wine_home=""

wine_start() {  # [use-display]: with an argument, keep the caller's $DISPLAY
  wine_home=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-wine.XXXXXX")
  export WINEPREFIX=$wine_home/prefix WINEARCH=win64 WINEDEBUG=-all
  # No Mono or Gecko installers: nothing here needs .NET or HTML.
  export WINEDLLOVERRIDES="mscoree=;mshtml="
  if [ -z "${1:-}" ] || [ -z "${DISPLAY:-}" ]; then
    # Xvfb picks a free display and writes its number.
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$wine_home/display" </dev/null >/dev/null 2>&1 &
    wine_xvfb_pid=$!
    local i
    for i in $(seq 100); do
      [ -s "$wine_home/display" ] && break
      kill -0 "$wine_xvfb_pid" 2>/dev/null || { echo "Xvfb did not start" >&2; return 1; }
      sleep 0.1
    done
    [ -s "$wine_home/display" ] || { echo "Xvfb gave no display" >&2; return 1; }
    export DISPLAY=:$(head -n1 "$wine_home/display")
  fi
  # The server and the programs wineboot leaves running must not inherit our
  # pipes (a test runner would wait for them) nor our terminal. The server
  # needs the prefix directory; wineboot fills it.
  mkdir -p "$WINEPREFIX"
  setsid "$wineserver" -p </dev/null >/dev/null 2>&1
  # A stuck start must not hold up a CI run for hours.
  timeout 300 setsid -w "$wine" wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot failed" >&2; return 1; }
  cat >"$wine_home/fixes.reg" <<'EOF'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Microsoft YaHei"="WenQuanYi Micro Hei"
"Microsoft YaHei UI"="WenQuanYi Micro Hei"
"SimSun"="WenQuanYi Micro Hei"
"NSimSun"="WenQuanYi Micro Hei"
"MS UI Gothic"="WenQuanYi Micro Hei"
"PMingLiU"="WenQuanYi Micro Hei"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
EOF
  timeout 120 setsid -w "$wine" regedit /S "$(winepath_of "$wine_home/fixes.reg")" </dev/null >/dev/null 2>&1 ||
    { echo "regedit failed" >&2; return 1; }
}

winepath_of() {  # unix path -> the same file seen from Wine (drive Z: is /)
  printf 'Z:%s' "${1//\//\\}"
}

wine_stop() {
  if [ -n "$wine_home" ]; then
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  fi
  if [ -n "$wine_xvfb_pid" ]; then
    kill "$wine_xvfb_pid" 2>/dev/null || true
    wait "$wine_xvfb_pid" 2>/dev/null || true
    wine_xvfb_pid=""
  fi
  if [ -n "$wine_home" ]; then
    rm -rf "$wine_home"
    wine_home=""
  fi
}
