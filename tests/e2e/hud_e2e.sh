#!/usr/bin/env bash
# With 布偶 (builtin-ragdoll) on the desktop: the pointer resting on the pet brings the status panel
# "moxie hud" up beside it after about 300 ms, where the pet and the work area put it; the panel
# stays while the pointer moves onto it. The cat is thirsty (the clock put at 10:30 local time
# through TZ): the feed button, ringed, reads "喂水", and pressing it feeds the pet, plays its feed
# clip and closes the need; once the pointer has left both, the panel goes. Leaves a picture of the
# panel in OUT/hud.png.
set -euo pipefail
moxie=$1 probe=$2 pets=$3 out=$4
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 77; }
work=$(mktemp -d)
data="$work/appdata/com.moxie/moxie"
mkdir -p "$out" "$data"
echo '{"schema":1,"currentPetId":"builtin-ragdoll","adoptedPetIds":["builtin-ragdoll"]}' \
  >"$data/settings.json"
# A zone where it is 10:30 now: the water need is open from 10:00 to 12:00.
zone=$(python3 -c '
import time
now = time.gmtime(); offset = (10 * 60 + 30 - now.tm_hour * 60 - now.tm_min) % 1440
offset = offset - 1440 if offset > 720 else offset
sign = "-" if offset >= 0 else "+"
print(f"XXX{sign}{abs(offset) // 60}:{abs(offset) % 60:02d}")')
xdotool mousemove 0 0
import -display "$DISPLAY" -window root "$work/before.png"
TZ=$zone APPDATA="$work/appdata" QT_SCALE_FACTOR=1 MOXIE_API_BASE=http://127.0.0.1:9 "$moxie" \
  >"$work/moxie.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; xdotool mousemove 0 0; rm -rf "$work"' EXIT
fail() { echo "$1"; cat "$work/moxie.log"; exit 1; }

visible() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true; }
geometry() { xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
  /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

pet=""
for i in $(seq 1 150); do
  pet=$(visible 'moxie pet')
  [ -n "$pet" ] && break
  sleep 0.1
done
[ -n "$pet" ] || fail "the pet window was not shown"
read -r x y w h <<<"$(geometry "$pet")"
# The first frame may take a moment: the stand clip is keyed on first use.
pixel() { convert "$1" -format "%[pixel:p{$2,$3}]" info:; }
for i in $(seq 1 100); do
  import -display "$DISPLAY" -window root "$work/shown.png"
  [ "$(pixel "$work/shown.png" $((x + 180)) $((y + 260)))" != "$(pixel "$work/before.png" $((x + 180)) $((y + 260)))" ] && break
  sleep 0.2
done
sleep 1
[ -z "$(visible 'moxie hud')" ] || fail "the panel shows before the pointer came"

# Resting on the cat's body.
xdotool mousemove $((x + 180)) $((y + 260))
start=$(now_ms)
hud=""
while [ $(($(now_ms) - start)) -lt 5000 ]; do
  hud=$(visible 'moxie hud')
  [ -n "$hud" ] && break
  sleep 0.02
done
[ -n "$hud" ] || fail "the panel did not come up"
latency=$(($(now_ms) - start))
[ "$latency" -lt 2000 ] || fail "the panel took $latency ms"
echo "panel shown $latency ms after the pointer came to rest on the pet"

# Beside the pet: above it overlapping its top by 24 pixels, or 6 below it when there is no room
# above, centred on it and kept inside the work area; with room for neither, 6 to its left or right
# (more room), level with its bottom; with no room anywhere, at the top of the work area.
read -r ax ay aw ah <<<"$(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | awk '{print $1, $2, $3, $4}')"
left=$((x + w / 2 - 220))
maxleft=$((ax + aw - 440))
[ "$maxleft" -ge "$ax" ] || maxleft=$ax
[ "$left" -ge "$ax" ] || left=$ax
[ "$left" -le "$maxleft" ] || left=$maxleft
top=$((y + 24 - 250))
if [ "$top" -lt "$ay" ]; then
  top=$((y + h + 6))
  if [ $((top + 250)) -gt $((ay + ah)) ]; then
    room_left=$((x - ax)) room_right=$((ax + aw - x - w))
    top=$ay
    if [ "$room_left" -ge 446 ] || [ "$room_right" -ge 446 ]; then
      top=$((y + h - 250))
      [ "$top" -le $((ay + ah - 250)) ] || top=$((ay + ah - 250))
      [ "$top" -ge "$ay" ] || top=$ay
      if [ "$room_left" -ge "$room_right" ]; then left=$((x - 446)); else left=$((x + w + 6)); fi
    fi
  fi
fi
sleep 0.3
read -r hx hy hw hh <<<"$(geometry "$hud")"
[ "$hx $hy ${hw}x$hh" = "$left $top 440x250" ] ||
  fail "panel at ($hx, $hy) ${hw}x$hh, expected ($left, $top) 440x250 beside the pet at ($x, $y)"
echo "panel at ($hx, $hy) beside the pet at ($x, $y) in the work area ($ax, $ay) ${aw}x$ah"
sleep 0.5
import -display "$DISPLAY" -window root "$work/panel.png"
convert "$work/panel.png" -crop "440x250+$hx+$hy" +repage "$out/hud.png"

# Onto the panel and its feed button ("喂水" while thirsty): the panel stays, the pet drinks.
read -r bx by <<<"$("$probe" "$pets/builtin-ragdoll" feed)"
xdotool mousemove $((hx + bx)) $((hy + by))
sleep 1
[ -n "$(visible 'moxie hud')" ] || fail "the panel went when the pointer moved onto it"
xdotool click 1
for i in $(seq 1 100); do
  grep -q "showing builtin-ragdoll feed" "$work/moxie.log" && break
  sleep 0.1
done
grep -q "showing builtin-ragdoll feed" "$work/moxie.log" || fail "pressing 喂水 did not play the feed clip"
grep -q '"lastServedAt"' "$data/needs.json" 2>/dev/null || fail "pressing 喂水 did not serve the pet"
echo "pressing 喂水 played the feed clip and served the thirsty pet"
focus=$(xdotool getwindowfocus 2>/dev/null || true)
[ "$focus" != "$hud" ] || fail "the panel took the keyboard focus"

# Away from both: gone after the 600 ms check.
xdotool mousemove 0 0
start=$(now_ms)
while [ -n "$(visible 'moxie hud')" ] && [ $(($(now_ms) - start)) -lt 5000 ]; do sleep 0.05; done
[ -z "$(visible 'moxie hud')" ] || fail "the panel stayed after the pointer left"
echo "panel hidden $(($(now_ms) - start)) ms after the pointer left"

# Again, now that the panel's window exists on screen and its fonts are loaded.
xdotool mousemove $((x + 180)) $((y + 260))
start=$(now_ms)
while [ -z "$(visible 'moxie hud')" ] && [ $(($(now_ms) - start)) -lt 5000 ]; do sleep 0.02; done
[ -n "$(visible 'moxie hud')" ] || fail "the panel did not come up again"
echo "panel shown again $(($(now_ms) - start)) ms after the pointer came back"
