#!/usr/bin/env bash
# The need bubble is the layer above the pet: with 布偶 hungry at start (the clock put at 08:30
# local time through TZ), "我饿了，想吃饭~" is on screen above the pet 5 s after the pet's first
# frame, whole, not cut short. Leaves the picture in OUT/bubble.png.
set -euo pipefail
moxie=$1 out=$2
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 77; }
work=$(mktemp -d)
data="$work/appdata/com.moxie/moxie"
mkdir -p "$out" "$data"
echo '{"schema":1,"currentPetId":"builtin-ragdoll","adoptedPetIds":["builtin-ragdoll"]}' \
  >"$data/settings.json"
# A zone where it is 08:30 now: the breakfast need is open from 08:00 to 10:00.
zone=$(python3 -c '
import time
now = time.gmtime(); offset = (8 * 60 + 30 - now.tm_hour * 60 - now.tm_min) % 1440
offset = offset - 1440 if offset > 720 else offset
sign = "-" if offset >= 0 else "+"
print(f"XXX{sign}{abs(offset) // 60}:{abs(offset) % 60:02d}")')
xdotool mousemove 0 0
TZ=$zone APPDATA="$work/appdata" QT_SCALE_FACTOR=1 MOXIE_API_BASE=http://127.0.0.1:9 \
  "$moxie" >"$work/moxie.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "$1"; cat "$work/moxie.log"; exit 1; }
for i in $(seq 1 300); do
  grep -q "showing builtin-ragdoll stand" "$work/moxie.log" && break
  sleep 0.1
done
grep -q "showing builtin-ragdoll stand" "$work/moxie.log" || fail "布偶 was not shown"
sleep 5
pet=$(xdotool search --onlyvisible --name '^moxie pet$' | head -n1)
[ -n "$pet" ] || fail "no pet window"
read -r x y w h <<<"$(xwininfo -id "$pet" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
  /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}')"
import -display "$DISPLAY" -window root "$work/shot.png"
convert "$work/shot.png" -crop "${w}x${h}+$x+$y" +repage "$out/bubble.png"
# The bubble's white fill in the band above the pet's head.
read -r bw bh <<<"$(convert "$out/bubble.png" -crop "${w}x90+0+0" +repage -fuzz 4% -fill black \
  +opaque white -trim -format '%w %h' info:)"
echo "bubble ${bw}x$bh above the pet, 5 s after its first frame"
[ "$bw" -ge 130 ] && [ "$bw" -le $((w - 8)) ] || fail "the bubble is ${bw} wide: missing or cut short"
[ "$bh" -ge 24 ] || fail "the bubble is only $bh high"
