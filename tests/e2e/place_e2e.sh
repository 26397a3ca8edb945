#!/usr/bin/env bash
# The pet remembers its place: 布偶 dragged across the desktop (kept within reach at the top, and
# falling back onto the ground when let go) and the app quit, the next start
# shows it where it was left; with its place naming a display that is gone, it starts at the
# default place again.
set -euo pipefail
moxie=$1
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 77; }
work=$(mktemp -d)
data="$work/appdata/com.moxie/moxie"
mkdir -p "$data"
echo '{"schema":1,"currentPetId":"builtin-ragdoll","adoptedPetIds":["builtin-ragdoll"]}' \
  >"$data/settings.json"
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; wait 2>/dev/null; xdotool mousemove 0 0; rm -rf "$work"' EXIT
fail() { echo "$1"; cat "$work/moxie.log"; exit 1; }
start() {
  APPDATA="$work/appdata" QT_SCALE_FACTOR=1 MOXIE_API_BASE=http://127.0.0.1:9 "$moxie" \
    >>"$work/moxie.log" 2>&1 &
  pid=$!
  for i in $(seq 1 300); do
    [ "$(grep -c "showing builtin-ragdoll stand" "$work/moxie.log")" -ge "$1" ] && break
    sleep 0.1
  done
  [ "$(grep -c "showing builtin-ragdoll stand" "$work/moxie.log")" -ge "$1" ] || fail "布偶 not shown"
  sleep 1
}
where() {
  local window
  window=$(xdotool search --onlyvisible --name '^moxie pet$' | head -n1)
  xwininfo -id "$window" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
    END{print x, y}'
}
stop() {
  kill -TERM "$pid"
  wait "$pid" || fail "the app did not end cleanly"
  pid=""
}

start 1
read -r x y <<<"$(where)"
# A person drags the cat by its body 300 pixels left and up to the top of the screen: half the
# window at most goes off it, so the cat stays within reach.
xdotool mousemove $((x + 180)) $((y + 260))
sleep 0.3
xdotool mousedown 1
# A few small moves first: the drag takes hold of the point under the pointer once it has moved.
for step in 1 2 3; do
  xdotool mousemove $((x + 180)) $((y + 260 - 3 * step))
  sleep 0.05
done
for step in $(seq 1 10); do
  xdotool mousemove $((x + 180 - 30 * step)) $((y + 251 - (y + 246) * step / 10))
  sleep 0.05
done
sleep 0.3
read -r hx hy <<<"$(where)"
xdotool mouseup 1
[ "$hy" -eq -180 ] || fail "held at the top of the screen, the window's top is at $hy, not -180"
# Let go, it falls back onto the bottom of the screen where it stood, 300 pixels further left.
sleep 1.5
read -r dx dy <<<"$(where)"
[ "$dy" -eq "$y" ] || fail "dropped at ($hx, $hy), the pet stays at ($dx, $dy), not on the ground at $y"
[ "$dx" -ne "$x" ] || fail "the drag did not move the pet"
[ -f "$data/pet_place.json" ] || fail "no pet_place.json after the drag"
stop

start 2
read -r ax ay <<<"$(where)"
[ "$ax $ay" = "$dx $dy" ] || fail "started at ($ax, $ay), left at ($dx, $dy)"
echo "dragged from ($x, $y) to ($dx, $dy); the next start shows it there"
stop

# Its display is gone: the default place.
python3 - "$data/pet_place.json" <<'PY'
import json, sys
place = json.load(open(sys.argv[1]))
place["display"] = [5000, 0, 1024, 768]
json.dump(place, open(sys.argv[1], "w"))
PY
start 3
read -r bx by <<<"$(where)"
[ "$bx $by" = "$x $y" ] || fail "with its display gone it started at ($bx, $by), not ($x, $y)"
echo "with its display gone it starts at the default place again"
stop
