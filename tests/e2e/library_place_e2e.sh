#!/usr/bin/env bash
# On a small screen (SCREEN, a 28-pixel panel, drawn at SCALE) the library opens with its whole
# frame, title bar and close button included, inside the work area, and the first row of cards,
# buttons included, inside the window (library_fit_check.py, through AT-SPI). Runs on a desktop of
# its own at that size. Leaves the picture in OUT/library_small_screen.png.
set -euo pipefail
moxie=$1 waiter=$2 source=$3 out=$4 screen=${5:-1366x768} scale=${6:-1}
command -v Xvfb >/dev/null || { echo "no Xvfb"; exit 77; }
work=$(mktemp -d)
mkdir -p "$out"
# shellcheck source=../../scripts/desktop.sh
source "$source/scripts/desktop.sh"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
  moxie_desktop_stop
  rm -rf "$work"
}
trap cleanup EXIT
moxie_desktop_start "$work/desktop" "$waiter" "$screen" || { echo "no desktop"; exit 1; }
fail() { echo "$1"; cat "$work/moxie.log"; exit 1; }

xdotool mousemove $((${screen%x*} / 2)) $((${screen#*x} / 2))
# A first start: no pet yet, so the library opens by itself.
APPDATA="$work/appdata" QT_SCALE_FACTOR="$scale" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
  MOXIE_API_BASE=http://127.0.0.1:9 "$moxie" >"$work/moxie.log" 2>&1 &
pid=$!
window=""
for i in $(seq 1 200); do
  window=$(xdotool search --onlyvisible --name '^萌栖$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && xprop -id "$window" _NET_FRAME_EXTENTS | grep -q = && break
  window=""
  sleep 0.1
done
[ -n "$window" ] || fail "the library did not open"
sleep 1
read -r x y width height <<<"$(xwininfo -id "$window" | awk '
  /Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2}
  END{print x, y, w, h}')"
read -r left right top bottom <<<"$(xprop -id "$window" _NET_FRAME_EXTENTS |
  sed 's/.*= //; s/,//g')"
read -r ax ay aw ah <<<"$(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | cut -d' ' -f1-4)"
import -window root "$out/library_small_screen.png"
echo "client ($x, $y) ${width}x$height, frame $left $right $top $bottom, work area ($ax, $ay) ${aw}x$ah"
[ $((x - left)) -ge "$ax" ] && [ $((y - top)) -ge "$ay" ] ||
  fail "the frame's top-left corner is off the work area"
[ $((x + width + right)) -le $((ax + aw)) ] && [ $((y + height + bottom)) -le $((ay + ah)) ] ||
  fail "the frame reaches past the work area"
# Centred: the room left and right differs by at most a pixel.
room=$(((x - left - ax) - (ax + aw - x - width - right)))
[ "${room#-}" -le 1 ] || fail "not centred across the work area"
/usr/bin/python3 "$source/tests/e2e/library_fit_check.py" "$pid" "$window" "$scale" ||
  fail "a card's button is out of the window"
