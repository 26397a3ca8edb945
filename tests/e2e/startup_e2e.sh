#!/usr/bin/env bash
# First start on a real desktop: the library window "萌栖" is shown, the pet window and the panel
# window exist but are not mapped; closing the library without adopting a pet ends the app.
set -euo pipefail
moxie=$1 out=$2
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 77; }
work=$(mktemp -d)
mkdir -p "$out"
export APPDATA="$work/appdata" QT_SCALE_FACTOR=1
"$moxie" >"$work/moxie.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT

find_window() {  # NAME [--onlyvisible]
  local i
  for i in $(seq 1 100); do
    if id=$(xdotool search ${2:-} --name "^$1\$" 2>/dev/null | head -n1) && [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
map_state() { xwininfo -id "$1" | sed -n 's/.*Map State: //p'; }

library=$(find_window "萌栖" --onlyvisible) || { echo "library window not shown"; cat "$work/moxie.log"; exit 1; }
pet=$(find_window "moxie pet") || { echo "no pet window"; exit 1; }
hud=$(find_window "moxie hud") || { echo "no panel window"; exit 1; }

[ "$(map_state "$pet")" = "IsUnMapped" ] || { echo "pet window is shown"; exit 1; }
[ "$(map_state "$hud")" = "IsUnMapped" ] || { echo "panel window is shown"; exit 1; }
size=$(xwininfo -id "$library" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
[ "$size" = "1200x760" ] || { echo "library window is $size"; exit 1; }

import -display "$DISPLAY" -window root "$out/startup.png" 2>/dev/null || true

# Closing the library on a first start without a pet ends the app, in order and at once.
xdotool windowactivate --sync "$library" key --clearmodifiers alt+F4
for i in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { echo "the app still runs 4 s after its library closed without a pet"; exit 1; }
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "the app ended with status $status"; cat "$work/moxie.log"; exit 1; }
echo "startup e2e: library shown, pet and panel hidden; closing the library without a pet quits"
