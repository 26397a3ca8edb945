#!/usr/bin/env bash
# The pet window's commands on the headless desktop (openbox and trayer), with 布偶 at the small
# size: the tray icon appears and its menu's "隐藏宠物" hides the pet; Ctrl+Alt+H pressed while
# another window has the focus shows and hides it; the pet's right-click menu makes room around a
# small pet inside the work area, even at the right edge, and gives it back afterwards, while a
# large pet's window stays as it is; the tray's "退出" and SIGTERM each end the app within 2 s with
# status 0; and with Ctrl+Alt+H held by another program the app logs that and keeps running.
set -euo pipefail
moxie=$1 holder=$2 out=$3
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 77; }
work=$(mktemp -d)
data="$work/appdata/com.moxie/moxie"
mkdir -p "$out" "$data"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  xdotool mousemove 0 0 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$1"; cat "$work"/moxie*.log 2>/dev/null || true; exit 1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
visible() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true; }
geometry() { xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
  /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}'; }
# Waits up to $1 tenths of a second for the command to succeed.
within() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
shown() { [ -n "$(visible 'moxie pet')" ]; }
hidden() { [ -z "$(visible 'moxie pet')" ]; }

echo '{"schema":1,"currentPetId":"builtin-ragdoll","adoptedPetIds":["builtin-ragdoll"]}' \
  >"$data/settings.json"
echo '{"size":"small"}' >"$data/pet_size.json"
xdotool mousemove 0 0
start_app() {
  APPDATA="$work/appdata" XDG_CONFIG_HOME="$work/config" QT_SCALE_FACTOR=1 "$moxie" \
    >"$work/moxie$1.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  within 150 shown || fail "the pet window was not shown"
}
# Ends within 2 s of the request, with status 0.
ends_cleanly() {
  local start=$1 status=0
  for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && fail "the app was still running 2 s after $2"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "the app ended with status $status after $2"
  echo "$2: the app ended $(($(now_ms) - start)) ms later with status 0"
}

start_app 1
pet=$(visible 'moxie pet')
read -r ax ay aw ah <<<"$(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | awk '{print $1, $2, $3, $4}')"

# The tray icon, embedded in trayer's panel.
icon=""
for _ in $(seq 1 50); do
  # (awk reads to the end: a reader that stops early breaks the pipe under pipefail)
  icon=$(xwininfo -root -tree |
    awk '/"panel": \("panel" "trayer"\)/{p=1; next} p && /"moxie"/ && !found{print $1; found=1}')
  [ -n "$icon" ] && break
  sleep 0.1
done
[ -n "$icon" ] || fail "no tray icon in the panel"
read -r ix iy iw ih <<<"$(geometry "$icon")"
echo "tray icon ${iw}x$ih at ($ix, $iy)"
tray_menu() {
  xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2))
  sleep 0.3
  xdotool click 3
  sleep 0.8
}
# Its menu: 打开宠物库, 隐藏宠物, 开机启动, 退出.
tray_menu
xdotool key Down Down Return
within 30 hidden || fail "the tray's 隐藏宠物 did not hide the pet"
echo "tray menu: 隐藏宠物 hid the pet"

# The hot key, while another program's window has the focus.
xmessage -geometry +100+100 "another program" &
pids+=($!)
other=""
for _ in $(seq 1 50); do
  other=$(xdotool search --onlyvisible --name '^xmessage$' 2>/dev/null | head -n1 || true)
  [ -n "$other" ] && break
  sleep 0.1
done
[ -n "$other" ] || fail "xmessage did not come up"
xdotool windowactivate --sync "$other" 2>/dev/null || xdotool windowfocus "$other"
xdotool key ctrl+alt+h
within 30 shown || fail "Ctrl+Alt+H did not show the pet"
[ "$(xdotool getwindowfocus)" = "$other" ] || fail "showing the pet took the focus"
xdotool key ctrl+alt+h
within 30 hidden || fail "Ctrl+Alt+H did not hide the pet"
xdotool key ctrl+alt+h
within 30 shown || fail "Ctrl+Alt+H did not show the pet again"
echo "hot key: Ctrl+Alt+H showed, hid and showed the pet while xmessage had the focus"

# The pet menu around a small pet at the right edge of the work area: room for the menu inside
# the work area, the pet staying where it is on screen; given back when the menu closes.
read -r x y w h <<<"$(geometry "$pet")"
xdotool windowmove "$pet" $((ax + aw - w - 5)) "$y"
within 20 bash -c "xwininfo -id $pet | grep -q 'Absolute upper-left X:  $((ax + aw - w - 5))\$'" ||
  fail "the pet window could not be moved to the right edge"
sleep 0.5
read -r x y w h <<<"$(geometry "$pet")"
menu_on_pet() {
  xdotool mousemove $((x + w / 2)) $((y + h * 3 / 4))
  sleep 0.6
  xdotool click 3
  sleep 0.8
}
menu_on_pet
read -r gx gy gw gh <<<"$(geometry "$pet")"
[ "${gw}x$gh" = "360x360" ] || fail "the window is ${gw}x$gh with the menu open"
[ "$gx" -ge "$ax" ] && [ $((gx + gw)) -le $((ax + aw)) ] && [ "$gy" -ge "$ay" ] &&
  [ $((gy + gh)) -le $((ay + ah)) ] || fail "the grown window ($gx, $gy) leaves the work area"
xdotool key Escape
within 20 bash -c "[ \"\$(xwininfo -id $pet | awk '/Width:/{print \$2}')\" = $w ]" ||
  fail "the window did not shrink back"
[ "$(geometry "$pet")" = "$x $y $w $h" ] || fail "the window came back at $(geometry "$pet"), not $x $y $w $h"
echo "pet menu: a ${w}x$h pet at ($x, $y) got a 360x360 window at ($gx, $gy), then its own back"

# Sizes from the menu's 大小, the pet standing on the same line around the same centre: 中 for the
# small pet in the middle of the screen (its window grown for the menu and given back first), then
# 大, whose window the menu leaves alone.
xdotool windowmove "$pet" 800 400
within 20 bash -c "xwininfo -id $pet | grep -q 'Absolute upper-left X:  800\$'" ||
  fail "the pet window could not be moved to the middle"
sleep 0.5
read -r x y w h <<<"$(geometry "$pet")"
pick_size() {  # the second level's entries: 大, 中, 小
  menu_on_pet
  xdotool key Down Down Down Return
  sleep 0.8
  for _ in $(seq 1 "$1"); do xdotool key Down; done
  xdotool key Return
  within 30 bash -c "grep -q $2 '$data/pet_size.json'" || fail "$2 was not chosen"
  sleep 0.5
}
pick_size 2 medium
[ "$(geometry "$pet")" = "$((x - 35)) $((y - 70)) 270 270" ] ||
  fail "中 put the pet at $(geometry "$pet"), not $((x - 35)) $((y - 70)) 270 270"
read -r x y w h <<<"$(geometry "$pet")"
pick_size 1 large
[ "$(geometry "$pet")" = "$((x - 45)) $((y - 90)) 360 360" ] ||
  fail "大 put the pet at $(geometry "$pet"), not $((x - 45)) $((y - 90)) 360 360"
read -r x y w h <<<"$(geometry "$pet")"
menu_on_pet
[ "$(geometry "$pet")" = "$x $y $w $h" ] || fail "the menu changed a large pet's window"
xdotool key Escape
echo "pet menu: 中 and 大 resized the pet on its own foot line; a large pet's menu leaves the window alone"

# 退出 from the tray.
tray_menu
xdotool key Down Down Down Down Return
ends_cleanly "$(now_ms)" "the tray's 退出"

# SIGTERM, as when the session ends.
start_app 2
sleep 1
kill -TERM "$pid"
ends_cleanly "$(now_ms)" "SIGTERM"

# Ctrl+Alt+H held by another program: logged, and the app runs on.
"$holder" >"$work/holder.log" 2>&1 &
pids+=($!)
within 50 grep -q holding "$work/holder.log" || fail "the holder could not take Ctrl+Alt+H: $(cat "$work/holder.log")"
start_app 3
within 50 grep -q "hotkey Ctrl+Alt+H not registered: " "$work/moxie3.log" ||
  fail "the taken hot key was not logged"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the app ended when its hot key was taken"
grep "hotkey Ctrl+Alt+H" "$work/moxie3.log"
kill -TERM "$pid"
ends_cleanly "$(now_ms)" "SIGTERM"
