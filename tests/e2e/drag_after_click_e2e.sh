#!/usr/bin/env bash
# A drag that follows a click on the pet moves it. 布偶 at twice the scale on a display too short
# for the status panel above or below the pet: the panel, which comes up while the pointer rests
# on the pet after the click, went over the pet's body and took the press, so the drag moved
# nothing (or pressed one of the panel's buttons).
set -euo pipefail
moxie=$1
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 77; }
# The work area in device pixels; at twice the scale the large pet (360) and the panel (250 less
# the 24 it may overlap) need 586 logical pixels, one above the other.
area_h=$(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | awk '{print $4}')
[ $((area_h / 2)) -lt 586 ] || { echo "the panel fits above the pet on this display"; exit 77; }

work=$(mktemp -d)
data="$work/appdata/com.moxie/moxie"
mkdir -p "$data"
echo '{"schema":1,"currentPetId":"builtin-ragdoll","adoptedPetIds":["builtin-ragdoll"]}' \
  >"$data/settings.json"
xdotool mousemove 0 0
APPDATA="$work/appdata" QT_SCALE_FACTOR=2 MOXIE_API_BASE=http://127.0.0.1:9 "$moxie" \
  >"$work/moxie.log" 2>&1 &
pid=$!
trap 'xdotool mouseup 1; kill $pid 2>/dev/null; wait 2>/dev/null; xdotool mousemove 0 0; rm -rf "$work"' EXIT
fail() { echo "$1"; cat "$work/moxie.log"; exit 1; }
# Polls COMMAND every 20 ms for at most SECONDS.
within() {
  local limit=$(($(date +%s%N) + $1 * 1000000000))
  shift
  until "$@"; do
    [ "$(date +%s%N)" -lt "$limit" ] || return 1
    sleep 0.02
  done
}

showing() { grep -q "showing builtin-ragdoll $1" "$work/moxie.log"; }
within 30 showing stand || fail "布偶 not shown"
pet=$(xdotool search --onlyvisible --name '^moxie pet$' | head -n1)
where() {
  xwininfo -id "$pet" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
    END{print x, y}'
}
# The top-level window the X server routes the pointer to: the pet's frame once it catches clicks.
frame=$(printf '%d' "$(xwininfo -tree -id "$pet" | awk '/Parent window id/{print $4}')")
under() { xdotool getmouselocation --shell | sed -n 's/^WINDOW=//p'; }
catches() { [ "$(under)" = "$frame" ]; }
panel() { [ -n "$(xdotool search --onlyvisible --name '^moxie hud$' 2>/dev/null)" ]; }
placed() { [ -f "$data/pet_place.json" ]; }

read -r x y <<<"$(where)"
# Points of the cat's body, in device pixels of the window: two per logical pixel here.
xdotool mousemove $((x + 280)) $((y + 540))
within 3 catches || fail "the pet's body does not catch the pointer"
xdotool click 1
# The pointer rests on the pet: the panel comes up and the cat acts cute. Once its clip is on
# screen nothing holds the app up, so the drag's moves reach it as they are made.
within 5 panel || fail "the panel did not come up"
within 10 showing act_cute || fail "布偶 did not act cute"
xdotool mousemove $((x + 340)) $((y + 520))
at_press=$(under)
xdotool mousedown 1
for step in $(seq 1 6); do
  xdotool mousemove $((x + 340 - 20 * step)) $((y + 520))
  sleep 0.05
done
xdotool mouseup 1
# A drag keeps the pet's place when it ends.
within 3 placed || fail "no drag: the press went to window $at_press, the pet's frame is $frame"
# The grab is taken once the press has moved past its slop, 20 device pixels in.
dragged() {
  read -r dx dy <<<"$(where)"
  [ "$dy" -eq "$y" ] && [ $((x - dx)) -ge 80 ] && [ $((x - dx)) -le 120 ]
}
within 2 dragged || fail "dragged 120 pixels left from ($x, $y), the pet is at ($dx, $dy)"
echo "clicked, then dragged: the pet went from ($x, $y) to ($dx, $dy)"
