#!/usr/bin/env bash
# With 布偶 (builtin-ragdoll) stored as the current pet, the app shows the pet window "moxie pet"
# mapped at 360 × 360; on screen the cat's pixels are inside it, and where the clip is transparent
# (the window's corners) the desktop shows through unchanged, and the pointer passes through them.
set -euo pipefail
moxie=$1 out=$2
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 77; }
work=$(mktemp -d)
mkdir -p "$out" "$work/appdata/com.moxie/moxie"
echo '{"schema":1,"currentPetId":"builtin-ragdoll","adoptedPetIds":["builtin-ragdoll"]}' \
  >"$work/appdata/com.moxie/moxie/settings.json"
# The pointer away from where the pet will stand, so that no panel comes up over it.
xdotool mousemove 0 0
# The desktop as it stands before the app: on a desktop just started, wait until the compositor has
# painted it (two screenshots alike).
import -display "$DISPLAY" -window root "$work/before.png"
for i in $(seq 1 25); do
  sleep 0.2
  import -display "$DISPLAY" -window root "$work/again.png"
  compare -metric AE "$work/before.png" "$work/again.png" null: 2>/dev/null && break
  mv "$work/again.png" "$work/before.png"
done
APPDATA="$work/appdata" QT_SCALE_FACTOR=1 "$moxie" >"$work/moxie.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT

window=""
for i in $(seq 1 150); do
  window=$(xdotool search --onlyvisible --name '^moxie pet$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the pet window was not shown"; cat "$work/moxie.log"; exit 1; }
geometry() { xwininfo -id "$window" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
  /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}'; }
read -r x y w h <<<"$(geometry)"
[ "${w}x${h}" = "360x360" ] || { echo "pet window is ${w}x${h}"; exit 1; }

# The first frame may take a moment: the stand clip is keyed on first use.
pixel() { convert "$1" -format "%[pixel:p{$2,$3}]" info:; }
for i in $(seq 1 100); do
  import -display "$DISPLAY" -window root "$work/shown.png"
  # The middle of the cat's body.
  [ "$(pixel "$work/shown.png" $((x + 180)) $((y + 260)))" != "$(pixel "$work/before.png" $((x + 180)) $((y + 260)))" ] && break
  sleep 0.2
done
cp "$work/shown.png" "$out/pet-window.png"
changed=0
for dy in 200 230 260 290; do
  for dx in 120 160 200 240; do
    [ "$(pixel "$work/shown.png" $((x + dx)) $((y + dy)))" != "$(pixel "$work/before.png" $((x + dx)) $((y + dy)))" ] &&
      changed=$((changed + 1))
  done
done
[ "$changed" -ge 12 ] || { echo "only $changed of 16 body pixels show the cat"; exit 1; }
for corner in "2 2" "357 2" "2 357" "357 357"; do
  read -r cx cy <<<"$corner"
  [ "$(pixel "$work/shown.png" $((x + cx)) $((y + cy)))" = "$(pixel "$work/before.png" $((x + cx)) $((y + cy)))" ] ||
    { echo "the corner ($cx, $cy) is not transparent"; exit 1; }
done
echo "pet window: 360 x 360 at ($x, $y), $changed of 16 body pixels show the cat, corners transparent"

# Clicks on the transparent corner reach the desktop; the cat's body catches them.
root=$(printf '%d' "$(xwininfo -root | awk '/Window id:/{print $4}')")
under() {
  xdotool mousemove "$1" "$2"
  sleep 0.5
  xdotool getmouselocation --shell | sed -n 's/^WINDOW=//p'
}
[ "$(under $((x + 4)) $((y + 4)))" = "$root" ] || { echo "the transparent corner catches the pointer"; exit 1; }
[ "$(under $((x + 180)) $((y + 260)))" != "$root" ] || { echo "the pet's body lets the pointer through"; exit 1; }
xdotool mousemove 0 0
echo "click-through: the corner lets the pointer through to the desktop, the body does not"
