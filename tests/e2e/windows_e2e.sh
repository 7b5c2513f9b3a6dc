#!/usr/bin/env bash
# End-to-end test of the real Windows program under Wine, on a private Xvfb
# screen in a fresh Wine prefix, with the test peer playing the Mac on
# 127.0.0.1:47829. Input comes from outside the program, through XTest
# (xdotool), and so reaches the program's low-level hooks as a user's would.
# Checks the pairing, the heartbeats, F8, pointer motion, Ctrl+Alt+Esc, the
# edge crossing on each of the four edges, the code field's mask, the receive
# direction (the peer's keys, buttons, wheel and moves replayed here, and
# nothing left pressed by any way out of it), the second start, the exit
# command and the refusal to start beside another version; prints one PASS or FAIL line per check and the start-up figures,
# which it also writes to build/windows/figures.txt for the benchmark stage of
# scripts/test.sh, saves a screenshot of the window to
# build/windows/e2e-window.png, and exits non-zero when any check fails.
# Everything it starts is stopped at the end.
#
#   tests/e2e/windows_e2e.sh [PROGRAM.exe]    (build/windows/Quillmere-<version>.exe,
#                                        the version from build/windows/version.txt)
set -euo pipefail
exec </dev/null  # nothing here reads a terminal
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

exe=${1:-build/windows/Quillmere-$(cat build/windows/version.txt 2>/dev/null).exe}
if [ ! -f "$exe" ]; then
  echo "FAIL  the Windows program $exe is missing (scripts/windows-build.sh makes it)" >&2
  exit 1
fi

# The program's fixed outside interface; the title names the version the
# program's file name carries.
version=$(basename "$exe" .exe)
version=${version#Quillmere-}
class=Quillmere_1_main
title="Quillmere $version  ·  双机键鼠"
port=47829
# The peer's loopback address: QUILLMERE_E2E_HOST lets runs side by side use
# 127.0.0.x addresses of their own, since the port is fixed.
host=${QUILLMERE_E2E_HOST:-127.0.0.1}
heartbeat_magic=$((0x514D0001))
# A code with a leading zero, stored as plain digits (read as the code).
code=042917
shot=build/windows/e2e-window.png
figures=build/windows/figures.txt
size_goal_mib=10
# Generous bounds for a loaded 2-core machine; each wait ends as soon as
# what it waits for is there.
start_limit=60  # seconds for Wine to start the program and show the window
pair_limit=30   # seconds for a (re)connection to pair
step_limit=10   # seconds for one reaction: a frame, a status text, an exit
port_limit=60   # seconds to wait for the peer's port to be free

. tests/e2e/tools.sh
. scripts/wine-env.sh
run=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-e2e.XXXXXX")
peer_pid=""
app_pid=""
second_pid=""
input_probe_pid=""
other_pid=""
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in $other_pid $second_pid $app_pid $peer_pid $input_probe_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $other_pid $second_pid $app_pid $peer_pid $input_probe_pid; do wait "$pid" 2>/dev/null || true; done
  wine_stop
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- Reporting ------------------------------------------------------------------

failures=0
mkdir -p "$(dirname "$figures")"
: >"$figures"  # this run's figures only
pass() { echo "PASS  $1"; }
figure() {
  echo "      figure: $1"
  echo "$1" >>"$figures"
}
fail() {
  echo "FAIL  $1${2:+: $2}"
  failures=$((failures + 1))
}
# A failure that leaves nothing further to test.
give_up() {
  fail "$@"
  if [ -n "${peer_log:-}" ] && [ -f "$peer_log" ]; then
    echo "== the peer's last lines (heartbeats left out):"
    grep -v '^kindHeartbeat ' "$peer_log" | tail -n 20 || true
  fi
  echo "== e2e: $failures check(s) failed"
  exit 1
}

now_ms() { date +%s%3N; }
# Runs the command until it succeeds or $1 seconds pass.
poll() {
  local end=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$end" ] || return 1
    sleep 0.05
  done
}

# ---- The peer --------------------------------------------------------------------

peer_runs=0
peer_log=""
peer_input=""  # when set, a pipe the peer reads commands from (--stdin)
peer_listening() { grep -q '^listening ' "$peer_log"; }
peer_gone() { ! kill -0 "$peer_pid" 2>/dev/null; }
# Starts the peer as the Mac with the given side code and screen. The port
# is fixed (the program always dials it), so a port still held by something
# else is waited for, within bounds.
start_peer() {  # side WxH
  local end=$(($(now_ms) + port_limit * 1000))
  peer_runs=$((peer_runs + 1))
  peer_log=$run/peer-$peer_runs.log
  while :; do
    "$peer_exe" --listen "$host" --port "$port" --code "$code" --side "$1" --screen "$2" ${peer_input:+--stdin} \
      <"${peer_input:-/dev/null}" >"$peer_log" 2>&1 &
    peer_pid=$!
    poll "$step_limit" eval 'peer_listening || peer_gone' || true
    peer_listening && return 0
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
    [ "$(now_ms)" -lt "$end" ] || break
    sleep 0.5
  done
  give_up "the peer listens on $host:$port" "$(cat "$peer_log")"
}
stop_peer() {
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=""
}

lines() { wc -l <"$peer_log"; }
# The frames the peer printed after line $1 of its log, as "kind A B",
# heartbeats and the kinds named in $2 (a regular expression) left out.
frames_since() {
  tail -n +"$(($1 + 1))" "$peer_log" |
    awk -v skip="^(kindHeartbeat${2:+|$2})$" '$1 ~ /^kind/ && $1 !~ skip { print $1, $2, $3 }'
}
has_frames() {  # mark count skip
  [ "$(frames_since "$1" "$3" | wc -l)" -ge "$2" ]
}
same_frames() {  # name got expected-lines...
  local name=$1 got=$2 want
  shift 2
  want=$(printf '%s\n' "$@")
  if [ "$got" = "$want" ]; then
    pass "$name"
  else
    fail "$name" "expected [${want//$'\n'/, }], the peer got [${got//$'\n'/, }]"
  fi
}
# Checks that the first frames after the mark are the expected ones.
expect_frames() {  # name mark skip expected-lines...
  local name=$1 mark=$2 skip=$3
  shift 3
  poll "$step_limit" has_frames "$mark" $# "$skip" || true
  same_frames "$name" "$(frames_since "$mark" "$skip" | head -n $#)" "$@"
}
# Checks that the frames after the mark are, so far, only the expected ones:
# run after a later wait, so that a frame sent in error has had time to come.
expect_only() {  # name mark skip expected-lines...
  local name=$1 mark=$2 skip=$3
  shift 3
  same_frames "$name" "$(frames_since "$mark" "$skip")" "$@"
}
peer_said() { tail -n +"$(($1 + 1))" "$peer_log" | grep -qx "$2"; }
peer_said_prefix() { tail -n +"$(($1 + 1))" "$peer_log" | grep -q "^$2"; }
# The frames the peer printed after line $1 up to its "closed", heartbeats
# and moves left out.
frames_until_closed() {
  tail -n +"$(($1 + 1))" "$peer_log" |
    awk '$1 == "closed" { exit } $1 ~ /^kind/ && $1 != "kindHeartbeat" && $1 != "kindMove" { print $1, $2, $3 }'
}
heartbeat_seen() {  # mark A B
  tail -n +"$(($1 + 1))" "$peer_log" | awk -v a="$2" -v b="$3" '$1 == "kindHeartbeat" && $2 == a && $3 == b { f = 1 } END { exit !f }'
}

# ---- The program, seen from outside -------------------------------------------

probe() { timeout "$start_limit" "$wine" "$probe_exe" "$class" "$@" </dev/null 2>/dev/null; }
control_text() {  # id of a control, or "status" for the status line (the first control)
  probe controls | awk -v id="$1" '(id == "status" && NR == 1) || $3 == id { print; exit }' | cut -d' ' -f9-
}
status_is() { [ "$(control_text status)" = "$1" ]; }
expect_status() {  # name text
  if poll "$step_limit" status_is "$2"; then
    pass "$1"
  else
    fail "$1" "the status line reads \"$(control_text status)\", not \"$2\""
  fi
}
window_field() { probe state | awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print }'; }
window_visible() { [ "$(window_field visible)" = 1 ]; }
window_hidden() { [ "$(window_field visible)" = 0 ]; }
program_gone() { ! kill -0 "$app_pid" 2>/dev/null; }
second_gone() { ! kill -0 "$second_pid" 2>/dev/null; }
tray_icons() { probe tray | awk '{ print $3 }'; }
# Wine moves the X window after SetWindowPos returns; the pointer must not
# get there first.
x_window_at() {  # x y
  xwininfo -id "$xid" | awk -v x="$1" -v y="$2" '/Absolute upper-left X/ { ax = $NF } /Absolute upper-left Y/ { ay = $NF } END { exit !(ax == x && ay == y) }'
}

# Pixels along the shared edge carried from one screen length to another.
map_height() {  # v from to
  local v=$1 from=$2 to=$3
  ((v < 0)) && v=0
  ((v > from - 1)) && v=$((from - 1))
  echo $(((v * (to - 1) + (from - 1) / 2) / (from - 1)))
}

# ---- The receive direction -----------------------------------------------------
# The peer takes control and replays keys, every button, both wheels and
# moves here; every way out of receiving must leave nothing pressed. The
# input probe, started before the program, reads the desktop's key state
# with GetAsyncKeyState and prints the mouse input the program injects.

input_log=""
input_fd=""
start_input_probe() {
  mkfifo "$run/input.in"
  exec {input_fd}<>"$run/input.in"
  input_log=$run/input.log
  "$wine" "$input_probe_exe" <"$run/input.in" >"$input_log" 2>/dev/null &
  input_probe_pid=$!
  poll "$start_limit" grep -qx ready "$input_log" || give_up "the input probe starts" "$(cat "$input_log")"
}
input_lines() { wc -l <"$input_log"; }
# The codes GetAsyncKeyState reads as down, space-separated; fails when the
# probe does not answer.
held_answers() { grep -c '^held' "$input_log" || true; }
held_now() {
  local n
  n=$(($(held_answers) + 1))
  echo held >&"$input_fd"
  poll "$step_limit" eval '[ "$(held_answers)" -ge $n ]' || return 1
  grep '^held' "$input_log" | sed -n "${n}p" | cut -c6-
}
holds_all() {  # codes...
  local now c
  now=" $(held_now) " || return 1
  for c in "$@"; do [[ $now == *" $c "* ]] || return 1; done
}
holds_none() {
  local now
  now=$(held_now) && [ -z "$now" ]
}
# The injected mouse input the probe saw after line $1 of its log.
injected_since() { tail -n +"$(($1 + 1))" "$input_log" | grep -E '^(move|button|wheel) ' || true; }
has_injected() {  # mark count
  [ "$(injected_since "$1" | wc -l)" -ge "$2" ]
}
send_peer() { printf '%s\n' "$@" >&"$peer_fd"; }

# A point away from every Wine window, where the replayed clicks do nothing.
rest_x=0 rest_y=0
# Left Shift, right Ctrl (an extended key), A; then the five buttons. The
# codes GetAsyncKeyState reads for them: the keys' own, then VK_LBUTTON,
# VK_RBUTTON, VK_MBUTTON, VK_XBUTTON1 and VK_XBUTTON2.
pressed_codes=(160 163 65 1 2 4 5 6)
press_frames() {
  printf '%s\n' "kindTakeControl 0 0" "kindPosition $rest_x $rest_y" \
    "kindKey 160 1" "kindKey 163 1" "kindKey 65 1" \
    "kindButton 0 1" "kindButton 1 1" "kindButton 2 1" "kindButton 3 1" "kindButton 4 1" \
    "kindWheel 120 -240" "kindMove 5 -3"
}
# The peer takes control and presses everything.
take_and_press() {  # what
  local frames
  mapfile -t frames < <(press_frames)
  send_peer "${frames[@]}"
  if poll "$step_limit" holds_all "${pressed_codes[@]}"; then
    pass "$1: the peer's keys and buttons are held here"
  else
    fail "$1: the peer's keys and buttons are held here" "held: $(held_now || echo "no answer")"
    return 1
  fi
}
released() {  # what
  if poll "$step_limit" holds_none; then
    pass "$1 leaves nothing pressed"
  else
    fail "$1 leaves nothing pressed" "still held: $(held_now || echo "no answer")"
  fi
}
start_receiving_peer() {
  start_peer "$current_side" "$current_screen"
  poll "$pair_limit" peer_said 0 paired || give_up "the program pairs with the peer that reads commands" "not within ${pair_limit} s"
}

# The ways out of receiving after the first: the command, the frames it
# sends the peer, then the step that gives this machine its input back and
# that step's frames ("," between frames). The exit comes at the end of the
# run.
ways_out=(
  "Ctrl+Alt+Esc while receiving|xdotool key ctrl+alt+Escape|kindStopSending 0 0||"
  "F8 while receiving|xdotool key F8|kindTakeControl 0 0|xdotool key ctrl+alt+Escape|kindKey 162 1,kindKey 164 1,kindRelease 0 0"
  "the control button while receiving|probe click 102|kindTakeControl 0 0|probe click 102|kindRelease 0 0"
  "the restore button while receiving|probe click 103|kindStopSending 0 0||"
  "the peer gone while receiving|stop_peer||start_receiving_peer|"
)
# The first way out, kindRelease from the peer, with the checks of the
# replay; then the rest.
receive_ways_out() {
  local t mark imark want got
  t=$(now_ms)
  # The program is at the bottom edge; the point is at the top right.
  rest_x=$((screen_w - 100)) rest_y=100
  xdotool mousemove "$rest_x" "$rest_y"
  stop_peer
  mkfifo "$run/peer.in"
  exec {peer_fd}<>"$run/peer.in"
  peer_input=$run/peer.in
  start_receiving_peer
  if poll "$step_limit" holds_none; then pass "before the peer takes control nothing is pressed"; else
    fail "before the peer takes control nothing is pressed" "held: $(held_now || echo "no answer")"; fi

  imark=$(input_lines)
  mark=$(lines)
  take_and_press "kindTakeControl" || true
  expect_status "while receiving the status says so" "正在接收 Mac 的输入"
  poll "$step_limit" has_injected "$imark" 9 || true
  want=$(printf '%s\n' "move $rest_x $rest_y" "button 0 1" "button 1 1" "button 2 1" "button 3 1" "button 4 1" \
    "wheel 120 0" "wheel 0 -240" "move $((rest_x + 5)) $((rest_y - 3))")
  got=$(injected_since "$imark" | head -n 9)
  if [ "$got" = "$want" ]; then pass "the peer's position, buttons, wheels and move are replayed in order"; else
    fail "the peer's position, buttons, wheels and move are replayed in order" "expected [${want//$'\n'/, }], got [${got//$'\n'/, }]"; fi
  send_peer "kindRelease 0 0"
  released "kindRelease from the peer"
  # The status of the last crossing's row: this peer places the screens as
  # that one did.
  expect_status "after kindRelease the status is back to connected" "$status"
  expect_only "the replayed input stays off the link" "$mark" ""

  local row name action sent back back_sent
  for row in "${ways_out[@]}"; do
    IFS='|' read -r name action sent back back_sent <<<"$row"
    take_and_press "$name" || true
    mark=$(lines)
    $action || fail "$name: $action"
    if [ -n "$sent" ]; then
      mapfile -t want < <(tr ',' '\n' <<<"$sent")
      expect_frames "$name: the program sends ${sent//,/, }" "$mark" "" "${want[@]}"
    fi
    released "$name"
    [ -n "$back" ] || continue
    mark=$(lines)
    $back || fail "$name: $back"
    if [ -n "$back_sent" ]; then
      mapfile -t want < <(tr ',' '\n' <<<"$back_sent")
      expect_frames "$name: then $back hands control back" "$mark" "kindMove" "${want[@]}"
    fi
  done
  echo "== e2e: the receive direction's ways out took $(($(now_ms) - t)) ms"
}

# The exit command while receiving, the peer's keys and buttons held.
receive_before_exit() { take_and_press "the exit command" || true; }
receive_after_exit() { released "the exit command while receiving"; }

# The code field hides the code from the start: Wine's edit shows '*' (42),
# Windows' version-6 edit ● (9679). The check box shows it and hides it again.
code_mask() { { probe mask 202 || true; } | awk '$1 == "mask" { print $2 }'; }
check_code_mask() {
  local m
  m=$(code_mask)
  case $m in
    42 | 9679) pass "the code field starts masked (password character $m)" ;;
    *) fail "the code field starts masked" "password character \"$m\"" ;;
  esac
  probe click 106 || fail "the check box 显示配对码 can be clicked"
  m=$(code_mask)
  if [ "$m" = 0 ]; then pass "显示配对码 shows the code"; else fail "显示配对码 shows the code" "password character \"$m\""; fi
  probe click 106 || fail "the check box 显示配对码 can be clicked"
  m=$(code_mask)
  if [ "$m" = 9679 ]; then pass "unticking 显示配对码 masks the code with ●"; else fail "unticking 显示配对码 masks the code with ●" "password character \"$m\""; fi
}

# ---- Start -----------------------------------------------------------------------

# A copy, so that a rebuild meanwhile cannot change the program under test.
cp "$exe" "$run/$(basename "$exe")"
exe_size=$(stat -c %s "$exe")
exe=$run/$(basename "$exe")
t=$(now_ms)
wine_start || give_up "Wine starts in a fresh prefix"
read -r screen_w screen_h < <(xdotool getdisplaygeometry)
echo "== e2e: Wine ready in $(($(now_ms) - t)) ms, display $DISPLAY (${screen_w}x${screen_h})"
echo "== e2e: $(basename "$exe"), $exe_size bytes"
awk -v n="$(basename "$exe")" -v b="$exe_size" -v goal="$size_goal_mib" \
  'BEGIN { printf "%s: %d bytes, %.2f MiB (goal < %d MiB)\n", n, b, b / 1048576, goal }' >>"$figures"

appdata=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Quillmere
mkdir -p "$appdata"
printf '{"Host":"%s","Secret":"%s","Swap":false}' "$host" "$code" >"$appdata/settings.json"

first_side=1 first_screen=1440x900
start_peer "$first_side" "$first_screen"
start_input_probe
t_start=$(now_ms)
"$wine" "$exe" </dev/null >"$run/app.log" 2>&1 &
app_pid=$!

title_re="^$(printf '%s' "$title" | sed 's/[.]/\\./g')\$"
# xdotool reads the title in the locale's encoding; the program's own
# locale is left alone.
find_window() { xid=$(LC_ALL=C.UTF-8 xdotool search --onlyvisible --name "$title_re" 2>/dev/null | head -n1) && [ -n "$xid" ]; }
xid=""
if poll "$start_limit" find_window; then
  shown_ms=$(($(now_ms) - t_start))
  pass "the window \"$title\" is shown"
  figure "window shown ${shown_ms} ms after the process started (Wine, fresh prefix)"
else
  give_up "the window \"$title\" is shown" "not within ${start_limit} s"
fi
if [ "$(window_field foreground)" = 1 ]; then pass "the window starts in the foreground"; else fail "the window starts in the foreground"; fi
if [ "$(tray_icons)" = 1 ]; then pass "the tray icon is shown"; else fail "the tray icon is shown" "Wine's tray holds $(tray_icons) icon(s)"; fi
check_code_mask

# ---- Pairing and heartbeats --------------------------------------------------------

if poll "$pair_limit" peer_said 0 paired; then
  pass "the program pairs with the peer"
  figure "paired $(($(now_ms) - t_start)) ms after the process started"
else
  give_up "the program pairs with the peer" "$(grep -v '^kindHeartbeat ' "$peer_log" | tail -n 5 | tr '\n' ' ')"
fi
screen_b=$(((screen_w << 16) | screen_h))
first_frame() { sed -n '/^paired$/,$p' "$peer_log" | grep -m1 '^kind' | cut -d' ' -f1-3; }
poll "$step_limit" eval '[ -n "$(first_frame)" ]' || true
first_frame=$(first_frame)
if [ "$first_frame" = "kindHeartbeat $heartbeat_magic $screen_b" ]; then
  pass "the first frame is a heartbeat with the ${screen_w}x${screen_h} screen (B = $screen_b)"
else
  fail "the first frame is a heartbeat with the ${screen_w}x${screen_h} screen (B = $screen_b)" "got \"$first_frame\""
fi
expect_status "the status shows the side the Mac advertised" "已连接 · 向左滑到 Mac"

# The window at rest, the pointer away from it, for the screenshot.
xdotool mousemove $((screen_w - 100)) $((screen_h - 100))
if timeout "$step_limit" import -window "$xid" "$shot" 2>"$run/import.err" && [ -s "$shot" ]; then
  pass "screenshot of the window saved to $shot"
else
  fail "screenshot of the window saved to $shot" "$(cat "$run/import.err")"
fi

# ---- Hot keys and pointer motion through the hooks ---------------------------------

read -r wx wy fw fh < <(window_field frame) || true
[ -n "${fh:-}" ] || give_up "the window's frame can be read" "$(probe state | tr '\n' ' ')"
f8_mark=$(lines)
xdotool key F8
expect_frames "F8 sends kindTakeControl" "$f8_mark" "" "kindTakeControl 0 0"
expect_status "while sending the status says so" "正在控制 Mac"
if [ "$(control_text 102)" = "切回 Windows   F8" ]; then pass "while sending the control button offers the way back"; else fail "while sending the control button offers the way back" "it reads \"$(control_text 102)\""; fi
expect_only "F8 itself, press and release, stays off the link" "$f8_mark" "" "kindTakeControl 0 0"

# Motion over the window, where Wine sees the X pointer.
mark=$(lines)
xdotool mousemove $((wx + fw / 2)) $((wy + fh / 2))
for _ in 1 2 3 4 5; do xdotool mousemove_relative -- 7 -3; done
in_range() { frames_since "$mark" | awk '$1 == "kindMove" { n++; if ($2 < -32767 || $2 > 32767 || $3 < -32767 || $3 > 32767) bad = 1 } END { exit !(n > 0 && !bad) }'; }
if poll "$step_limit" in_range; then
  pass "pointer motion while sending arrives as kindMove"
else
  fail "pointer motion while sending arrives as kindMove" "frames: [$(frames_since "$mark" | tr '\n' ',')]"
fi
# Motion still pending goes out before the keys.
mark=$(lines)
xdotool key ctrl+alt+Escape
hand_back=("kindKey 162 1" "kindKey 164 1" "kindRelease 0 0")
expect_frames "Ctrl+Alt+Esc while sending forwards Ctrl and Alt, then sends kindRelease" "$mark" "kindMove" \
  "${hand_back[@]}"
expect_status "after Ctrl+Alt+Esc the status is back to connected" "已连接 · 向左滑到 Mac"
expect_only "the releases of Ctrl, Alt and Esc stay off the link" "$mark" "kindMove" "${hand_back[@]}"

# ---- The edge crossing, one row per side the Mac can advertise ---------------------
# The window is put against the shared edge so that the X pointer, pushed
# over the screen's edge, is still over a Wine window; the push goes from
# inside the arming band straight to the last pixel.

crossings=(
  # peer side, peer screen, shared edge here, status while connected
  "1  1440x900  left   已连接 · 向左滑到 Mac"
  "-1 2560x1440 right  已连接 · 向右滑到 Mac"
  "2  1280x800  top    已连接 · 向上滑到 Mac"
  "-2 2560x1600 bottom 已连接 · 向下滑到 Mac"
)
current_side=$first_side current_screen=$first_screen
for row in "${crossings[@]}"; do
  read -r side remote edge status <<<"$row"
  rw=${remote%x*} rh=${remote#*x}
  what="peer side $side, $edge edge"
  if [ "$side" != "$current_side" ] || [ "$remote" != "$current_screen" ]; then
    stop_peer
    start_peer "$side" "$remote"
    current_side=$side current_screen=$remote
    if poll "$pair_limit" peer_said 0 paired; then
      pass "$what: the program redials and pairs"
    else
      fail "$what: the program redials and pairs" "not within ${pair_limit} s"
      continue
    fi
  fi
  # Code 3 tells the Mac that a screen above or below was applied.
  case $edge in left | right) beat_code=0 ;; *) beat_code=3 ;; esac
  if poll "$step_limit" heartbeat_seen 0 $((heartbeat_magic + beat_code)) "$screen_b"; then
    pass "$what: heartbeats carry code $beat_code and the screen size"
  else
    fail "$what: heartbeats carry code $beat_code and the screen size" \
      "last: $(grep '^kindHeartbeat ' "$peer_log" | tail -n1)"
  fi
  expect_status "$what: the status names the way to the Mac" "$status"

  case $edge in
    left) nx=0 ny=$(((screen_h - fh) / 2)) ;;
    right) nx=$((screen_w - fw)) ny=$(((screen_h - fh) / 2)) ;;
    top) nx=$(((screen_w - fw) / 2)) ny=0 ;;
    bottom) nx=$(((screen_w - fw) / 2)) ny=$((screen_h - fh)) ;;
  esac
  if ! probe move "$nx" "$ny" || ! poll "$step_limit" x_window_at "$nx" "$ny"; then
    fail "$what: the window can be put against the edge" "$(probe state | tr '\n' ' ')"
  fi
  # Off-centre along the edge, so that a wrong scale shows.
  ax=$((nx + fw / 3)) ay=$((ny + fh / 3))
  case $edge in
    left) px=0 py=$ay land_x=$((rw - 11)) land_y=$(map_height "$ay" "$screen_h" "$rh") ;;
    right) px=$((screen_w - 1)) py=$ay land_x=10 land_y=$(map_height "$ay" "$screen_h" "$rh") ;;
    top) px=$ax py=0 land_x=$(map_height "$ax" "$screen_w" "$rw") land_y=$((rh - 11)) ;;
    bottom) px=$ax py=$((screen_h - 1)) land_x=$(map_height "$ax" "$screen_w" "$rw") land_y=10 ;;
  esac
  # Two moves: a pointer that is already at the arming point makes no motion.
  xdotool mousemove $((ax + 3)) $((ay + 3)) mousemove "$ax" "$ay"
  mark=$(lines)
  xdotool mousemove "$px" "$py"
  expect_frames "$what: pushing over the edge sends kindTakeControl, then kindPosition ($land_x, $land_y)" \
    "$mark" "kindMove" "kindTakeControl 0 0" "kindPosition $land_x $land_y"
  expect_status "$what: after the crossing the status says sending" "正在控制 Mac"
  # Tracking frames may still trail the crossing; the keys come after them.
  mark=$(lines)
  xdotool key ctrl+alt+Escape
  expect_frames "$what: Ctrl+Alt+Esc hands control back" "$mark" "kindPosition|kindMove" "${hand_back[@]}"
  expect_status "$what: the status is back to connected" "$status"
  expect_only "$what: nothing follows the hand-back" "$mark" "kindPosition|kindMove" "${hand_back[@]}"
done

# ---- Second start ------------------------------------------------------------------

probe hide || true
if poll "$step_limit" window_hidden; then pass "closing the window hides it"; else fail "closing the window hides it"; fi
mark=$(lines)
t=$(now_ms)
"$wine" "$exe" </dev/null >"$run/second.log" 2>&1 &
second_pid=$!
if poll "$start_limit" second_gone; then
  second_rc=0
  wait "$second_pid" || second_rc=$?
  second_pid=""
  figure "the second start ended after $(($(now_ms) - t)) ms"
  if [ "$second_rc" = 0 ]; then pass "a second start ends by itself with code 0"; else fail "a second start ends by itself with code 0" "code $second_rc"; fi
else
  fail "a second start ends by itself with code 0" "still running after ${start_limit} s"
fi
if poll "$step_limit" window_visible && [ "$(window_field foreground)" = 1 ]; then
  pass "the second start brings the first window back, in front"
else
  fail "the second start brings the first window back, in front" "$(probe state | tr '\n' ' ')"
fi
if ! program_gone && ! peer_said "$mark" closed; then
  pass "the first copy keeps running and stays connected"
else
  fail "the first copy keeps running and stays connected"
fi

receive_ways_out

# ---- Behind the program's back -----------------------------------------------------
# Wine never locks the session, sleeps or restarts Explorer: a small probe
# posts to the window what Windows would send, and takes the tray icon away
# as an ending Explorer does.

behind_the_back() {
  local session_probe=build/e2e/session_probe.exe connected mark t
  if [ ! "$session_probe" -nt tests/e2e/session_probe.cpp ]; then
    mkdir -p build/e2e
    x86_64-w64-mingw32-g++-posix -std=c++23 -O2 -s -static -municode -Wall -Wextra -Werror \
      -o "$session_probe" tests/e2e/session_probe.cpp
  fi
  session() { timeout "$start_limit" "$wine" "$session_probe" "$class" "$1" </dev/null 2>/dev/null; }
  # The receive direction's last way out restarted the peer: the program
  # must have dialled it again, with the screens the last crossing placed.
  connected=$status
  expect_status "before a lock the program is connected again" "$connected"

  mark=$(lines)
  xdotool key F8 keydown ctrl
  expect_frames "before a lock: F8 takes control and a held Ctrl reaches the Mac" "$mark" "kindMove" \
    "kindTakeControl 0 0" "kindKey 162 1"
  mark=$(lines)
  session lock || fail "the lock is posted"
  expect_frames "a lock while sending releases the held Ctrl on the Mac, then sends kindRelease" "$mark" "kindMove" \
    "kindKey 162 0" "kindRelease 0 0"
  expect_status "after the lock control is back here" "$connected"
  mark=$(lines)
  xdotool keyup ctrl
  session unlock || fail "the unlock is posted"
  xdotool key F8
  expect_frames "after the unlock F8 takes control again" "$mark" "kindMove" "kindTakeControl 0 0"
  expect_only "the Ctrl released behind the lock stays off the link" "$mark" "kindMove" "kindTakeControl 0 0"

  mark=$(lines)
  session suspend || fail "the suspend is posted"
  expect_frames "going to sleep while sending sends kindRelease" "$mark" "kindMove" "kindRelease 0 0"
  expect_status "after the suspend control is back here" "$connected"
  mark=$(lines)
  t=$(now_ms)
  session resume || fail "the resume is posted"
  if poll "$step_limit" peer_said "$mark" closed && poll "$pair_limit" peer_said "$mark" paired; then
    pass "the wake from sleep ends the link and the next one follows"
    figure "wake from sleep (posted) to the next link paired: $(($(now_ms) - t)) ms (the pause after a lost link: 1500 ms)"
  else
    fail "the wake from sleep ends the link and the next one follows" "$(tail -n +"$((mark + 1))" "$peer_log" | grep -v '^kind' | tr '\n' ' ')"
  fi

  session icon-lost || fail "the icon is taken away"
  if poll "$step_limit" eval '[ "$(tray_icons)" = 0 ]'; then
    session taskbar || fail "\"TaskbarCreated\" is posted"
    if poll "$step_limit" eval '[ "$(tray_icons)" = 1 ]'; then
      pass "a new taskbar gets the icon back"
    else
      fail "a new taskbar gets the icon back" "Wine's tray holds $(tray_icons) icon(s)"
    fi
  else
    fail "the icon can be taken away as an ending Explorer does" "Wine's tray holds $(tray_icons) icon(s)"
  fi
}
behind_the_back

# ---- A frozen program --------------------------------------------------------------
# The peer streams numbered input (every group a key and a button pressed and
# released and a move) faster than Wine replays it, the program is stopped
# for 4 s and resumed. Input the peer sent before the stop and still waiting
# in the program's own queue is not replayed after the resume, releases
# aside; what waited in the socket ends the link. Only some runs stop the
# program with its queue still holding input, so the run is repeated.
freeze_runs=3
frozen_program() {
  local try mark imark late
  for try in $(seq 1 "$freeze_runs"); do
    xdotool mousemove "$rest_x" "$rest_y"
    mark=$(lines)
    imark=$(input_lines)
    send_peer "stream 2"
    poll "$step_limit" has_injected "$imark" 200 || true
    kill -STOP "$app_pid"
    # What the program injected before the stop reaches the probe first.
    sleep 0.5
    imark=$(input_lines)
    sleep 3.5
    send_peer "stream 0"
    poll "$step_limit" peer_said_prefix "$mark" streamed || true
    kill -CONT "$app_pid"
    if poll "$pair_limit" eval 'peer_said "$mark" closed && peer_said "$mark" paired'; then
      pass "freeze $try of $freeze_runs: the link that waited out the stop ends and the next one follows"
    else
      fail "freeze $try of $freeze_runs: the link that waited out the stop ends and the next one follows"
    fi
    # Presses and moves after the resume, but for the one replay the stop
    # may have caught halfway.
    late=$(injected_since "$imark" | grep -vcE '^button [0-4] 0$' || true)
    if [ "$late" -le 1 ]; then
      pass "freeze $try of $freeze_runs: after the resume only releases reach Windows"
    else
      fail "freeze $try of $freeze_runs: after the resume only releases reach Windows" \
        "$late presses or moves: $(injected_since "$imark" | grep -vE '^button [0-4] 0$' | head -n 5 | tr '\n' ',')"
    fi
    released "freeze $try of $freeze_runs: the resume"
  done
  echo "== e2e: the frozen program was tried $freeze_runs times"
}
frozen_program

# ---- Exit command ------------------------------------------------------------------

receive_before_exit
mark=$(lines)
if probe exit; then pass "the exit command (WM_COMMAND 104) is posted"; else fail "the exit command (WM_COMMAND 104) is posted"; fi
t=$(now_ms)
if poll "$step_limit" program_gone; then
  app_rc=0
  wait "$app_pid" || app_rc=$?
  app_pid=""
  figure "the program ended $(($(now_ms) - t)) ms after the exit command"
  if [ "$app_rc" = 0 ]; then pass "the exit command ends the program with code 0"; else fail "the exit command ends the program with code 0" "code $app_rc"; fi
else
  fail "the exit command ends the program with code 0" "still running after ${step_limit} s"
fi
if poll "$step_limit" peer_said "$mark" closed; then pass "the link is closed at exit"; else fail "the link is closed at exit"; fi
same_frames "the exit while receiving stops the Mac before the link closes" "$(frames_until_closed "$mark")" \
  "kindStopSending 0 0"
icons=$(tray_icons)
if [ "$icons" -le 0 ]; then pass "the tray icon is gone"; else fail "the tray icon is gone" "Wine's tray still holds $icons icon(s)"; fi
receive_after_exit

# ---- Exit while sending --------------------------------------------------------------
# Started once more: with Ctrl held while sending, the exit command from
# another process lets go on the Mac before the link closes.

mark=$(lines)
"$wine" "$exe" </dev/null >"$run/third.log" 2>&1 &
app_pid=$!
poll "$start_limit" find_window || give_up "a third start shows the window" "not within ${start_limit} s"
poll "$pair_limit" peer_said "$mark" paired || give_up "a third start pairs" "not within ${pair_limit} s"
# With no window manager, the X keyboard focus that fell back to the root
# when the first window went need not come to the new one, and typed keys
# would then reach no Wine process at all: the focus goes to the window as a
# user's click would give it.
timeout "$step_limit" xdotool windowfocus --sync "$xid" || fail "the third start's window takes the keyboard focus"
mark=$(lines)
xdotool key F8 keydown ctrl
expect_frames "before the exit: F8 takes control and a held Ctrl reaches the Mac" "$mark" "kindMove" \
  "kindTakeControl 0 0" "kindKey 162 1"
mark=$(lines)
probe exit || fail "the exit command (WM_COMMAND 104) is posted while sending"
if poll "$step_limit" program_gone && poll "$step_limit" peer_said "$mark" closed; then
  wait "$app_pid" || true
  app_pid=""
  same_frames "the exit while sending releases the held Ctrl on the Mac, then sends kindRelease, before the close" \
    "$(frames_until_closed "$mark")" "kindKey 162 0" "kindRelease 0 0"
else
  fail "the exit command while sending ends the program and closes the link"
fi
xdotool keyup ctrl

# ---- Beside another version --------------------------------------------------------
# A window of the class with another version's title stands for that copy:
# the program refuses to start, with an alert that names its own file.

refusal="另一个版本的 Quillmere 仍在运行。请在 Windows 右下角托盘右键点击 Quillmere，选择「退出」，然后重新打开 $(basename "$exe")。右上角的 × 只会隐藏窗口。"
"$wine" "$probe_exe" "$class" other "Quillmere 1.2.0  ·  双机键鼠" </dev/null >"$run/other.log" 2>&1 &
other_pid=$!
if poll "$start_limit" grep -qx other "$run/other.log"; then
  "$wine" "$exe" </dev/null >"$run/refused.log" 2>&1 &
  second_pid=$!
  shown=""
  if poll "$start_limit" eval 'shown=$(probe alert)'; then
    if [ "$shown" = "alert $refusal" ]; then
      pass "beside another version the program refuses: \"${shown#alert }\""
    else
      fail "beside another version the program refuses, naming $(basename "$exe")" "${shown#alert }"
    fi
  else
    fail "beside another version the program shows its refusal" "no box within ${start_limit} s"
  fi
  if poll "$step_limit" second_gone; then
    second_rc=0
    wait "$second_pid" || second_rc=$?
    second_pid=""
    if [ "$second_rc" = 0 ]; then pass "after the refusal the program ends with code 0"; else fail "after the refusal the program ends with code 0" "code $second_rc"; fi
  else
    fail "after the refusal the program ends" "still running after ${step_limit} s"
  fi
  probe hide || true
else
  fail "a window of another version stands in" "$(cat "$run/other.log")"
fi

if [ "$failures" -eq 0 ]; then
  echo "== e2e: every check passed"
else
  echo "== e2e: $failures check(s) failed"
  exit 1
fi
