#!/usr/bin/env bash
# What the pet costs while the user works, side by side with the least a program can do to show
# the same frames (bench/frame_presenter: the clip decoded and scaled once, kept in memory). Both
# run at once on one desktop; for each of the three sizes it measures the CPU share of each while
# the pet stands (nine windows) and while it walks (the window moving every tick, three), and the
# pet's resident and private memory; then the memory after the status panel has been shown and
# hidden and the library opened and closed, and a minute later.
#
#   bench/pet_cost.sh [BUILD_DIR]     (default build/release, the Release build made here)
#
# Without DISPLAY it starts the same headless desktop as the tests. MOXIE_BENCH_QUICK=1 makes a
# smoke run (the large pet, one short window of each kind) that shows the bench works; its figures
# mean nothing.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/release}
source "$top/bench/desktop_bench.sh"
moxie_bench_build "$build" moxie frame_presenter desktop_wait

work=$(mktemp -d)
app="" presenter=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  [ -n "$presenter" ] && kill "$presenter" 2>/dev/null || true
  [ -n "${started_desktop:-}" ] && moxie_desktop_stop
  rm -rf "$work"
}
trap cleanup EXIT
moxie_bench_desktop "$work" "$build"

sizes="small medium large" stand_windows=9 window=10 walks=3 walk_window=15 later=60
if [ "${MOXIE_BENCH_QUICK:-0}" = 1 ]; then
  sizes=large stand_windows=1 window=2 walks=1 walk_window=3 later=5
fi

pet=builtin-ragdoll
pets="$top/data/app/assets/pets/$pet"
data="$work/appdata/com.moxie/moxie"
mkdir -p "$data"
echo "{\"schema\":1,\"currentPetId\":\"$pet\",\"adoptedPetIds\":[\"$pet\"]}" >"$data/settings.json"
cache="$data/matte-cache/v1"
matte_of() { echo "$cache/$(sha256sum "$pets/$1.mp4" | cut -c1-32)-p3.moxmat"; }
actions=$(find "$pets" -maxdepth 1 -name '*.mp4' | wc -l)
# Matte files only: the copies at the size shown sit beside them under longer names.
cached() { find "$cache" -maxdepth 1 -name '*-p3.moxmat' 2>/dev/null | wc -l; }

start_app() {
  : >"$work/moxie.log"
  APPDATA="$work/appdata" QT_SCALE_FACTOR=1 "$build/bin/moxie" >"$work/moxie.log" 2>&1 &
  app=$!
  for _ in $(seq 1 300); do grep -q "showing $pet stand" "$work/moxie.log" && return; sleep 0.1; done
  echo "the pet did not stand" >&2
  exit 1
}
stop_app() {
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=""
}
start_presenter() {  # ACTION SIDE [--walk]
  "$build/bin/frame_presenter" "$(matte_of "$1")" "$2" ${3:-} >/dev/null 2>&1 &
  presenter=$!
}
stop_presenter() {
  kill "$presenter" 2>/dev/null || true
  wait "$presenter" 2>/dev/null || true
  presenter=""
}
# The process's CPU clock in nanoseconds (clock id ~pid << 3 | 2, its threads' time, those that
# ended included): the clock-tick counts of /proc/PID/stat move in steps of 10 ms, a tenth of what
# a 10 s window of a light process holds.
cpu() { python3 -c 'import sys, time; print(time.clock_gettime_ns(~int(sys.argv[1]) << 3 | 2))' "$1"; }
kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
measured=()  # "app% presenter%" for each window
measure() {  # SECONDS: the CPU share of the pet and of the presenter over the same window
  local a0 p0 a1 p1 t0 t1
  a0=$(cpu "$app") p0=$(cpu "$presenter") t0=$(date +%s.%N)
  sleep "$1"
  a1=$(cpu "$app") p1=$(cpu "$presenter") t1=$(date +%s.%N)
  measured+=("$(awk -v a=$((a1 - a0)) -v p=$((p1 - p0)) -v t0="$t0" -v t1="$t1" \
    'BEGIN {printf "%.3f %.3f", a / 1e9 / (t1 - t0) * 100, p / 1e9 / (t1 - t0) * 100}')")
}
report() {  # LABEL: the medians of the windows measured since the last report, and their ratio
  local apps=() presenters=() ratios=() a p
  for pair in "${measured[@]}"; do
    read -r a p <<<"$pair"
    apps+=("$a") presenters+=("$p")
    ratios+=("$(awk -v a="$a" -v p="$p" 'BEGIN {printf "%.2f", (p > 0 ? a / p : 0)}')")
  done
  printf '%-24s moxie %5.2f %%   presenter %5.2f %%   ratio %s (windows: %s)\n' "$1" \
    "$(median "${apps[@]}")" "$(median "${presenters[@]}")" "$(median "${ratios[@]}")" \
    "${ratios[*]}"
  measured=()
}
geometry() {  # WINDOW_ID: x y w h
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
    /Width:/{w=$2} /Height:/{h=$2} END {print x, y, w, h}'
}
pet_window() { xdotool search --onlyvisible --name '^moxie pet$' | head -n1; }
walk() {  # the pet menu's 动作 → 散步, which walks for 20 s; the menu tried again if it missed
  local x y w h walks attempt
  walks=$(grep -c "showing $pet walk" "$work/moxie.log" || true)
  for attempt in 1 2 3 4; do
    read -r x y w h <<<"$(geometry "$(pet_window)")"
    # Clicked at once, before the pointer's rest makes the pet act cute.
    xdotool mousemove $((x + w / 2)) $((y + h * 3 / 4))
    sleep 0.1
    xdotool click 3
    sleep 0.8
    # Keys only: an entry under the pointer would be where the arrows start from.
    xdotool mousemove 0 0
    sleep 0.3
    xdotool key Down Return
    sleep 0.8
    xdotool key Down Down Return
    for _ in $(seq 1 100); do
      [ "$(grep -c "showing $pet walk" "$work/moxie.log" || true)" -gt "$walks" ] && return
      sleep 0.1
    done
    xdotool key Escape Escape
  done
  echo "the pet did not walk; its log:" >&2
  cat "$work/moxie.log" >&2
  import -window root "${TMPDIR:-/tmp}/pet-cost-walk.png" || true
  exit 1
}

# Every clip keyed once, as after the pet has stood a while.
echo '{"size":"large"}' >"$data/pet_size.json"
start_app
for _ in $(seq 1 240); do [ "$(cached)" -ge "$actions" ] && break; sleep 0.5; done
stop_app
xdotool mousemove 0 0

for size in $sizes; do
  case $size in small) side=200 ;; medium) side=270 ;; large) side=360 ;; esac
  echo "{\"size\":\"$size\"}" >"$data/pet_size.json"
  start_app
  # The warmer done: where the app keeps copies of the clips at the size shown, all of them made.
  if [ -n "$(find "$cache" -maxdepth 1 -name '*-s1-*.moxmat' -print -quit)" ]; then
    for _ in $(seq 1 240); do
      [ "$(find "$cache" -maxdepth 1 -name "*-s1-$side.moxmat" | wc -l)" -ge "$actions" ] && break
      sleep 0.5
    done
  fi
  sleep 8  # past the warmer's settling
  start_presenter stand "$side"
  sleep 3
  # Many short windows: on a shared machine a burst of load lands in a few of them, and the
  # median of the ratios stays with the rest.
  for _ in $(seq 1 "$stand_windows"); do measure "$window"; done
  report "$size ($side px) standing"
  standing_rss=$(kib "$app" VmRSS) standing_anon=$(kib "$app" RssAnon)
  printf '%-24s moxie resident %s MB, private %s MB   presenter resident %s MB\n' "" \
    "$(mb "$standing_rss")" "$(mb "$standing_anon")" "$(mb "$(kib "$presenter" VmRSS)")"
  stop_presenter
  start_presenter walk "$side" --walk
  sleep 2  # its window mapped before the pet's menu opens, so that it takes nothing from it
  for _ in $(seq 1 "$walks"); do
    walk
    sleep 2
    measure "$walk_window"
    sleep $((19 - walk_window))  # the walk's end
  done
  report "$size ($side px) walking"
  stop_presenter
  [ "$size" = large ] || stop_app
done

# The status panel shown and hidden, the library opened and closed; the pet stays large.
read -r x y w h <<<"$(geometry "$(pet_window)")"
xdotool mousemove $((x + w / 2)) $((y + h * 3 / 4))
sleep 2
xdotool mousemove 0 0
sleep 2
APPDATA="$work/appdata" QT_SCALE_FACTOR=1 "$build/bin/moxie" >/dev/null 2>&1
for _ in $(seq 1 100); do
  library=$(xdotool search --onlyvisible --name '^萌栖$' 2>/dev/null | head -n1 || true)
  [ -n "$library" ] && break
  sleep 0.1
done
[ -n "$library" ] || { echo "the library did not open" >&2; exit 1; }
sleep 5  # its pictures decoded
opened_rss=$(kib "$app" VmRSS) opened_anon=$(kib "$app" RssAnon)
xdotool windowactivate --sync "$library" key --clearmodifiers alt+F4
for _ in $(seq 1 100); do
  xdotool search --onlyvisible --name '^萌栖$' >/dev/null 2>&1 || break
  sleep 0.1
done
sleep 2
closed_rss=$(kib "$app" VmRSS) closed_anon=$(kib "$app" RssAnon)
sleep "$later"
later_rss=$(kib "$app" VmRSS) later_anon=$(kib "$app" RssAnon)
memory() {  # LABEL RESIDENT PRIVATE: with what it adds to the large pet standing
  printf '%-24s moxie resident %s MB, private %s MB   (+%s MB, +%s MB over standing)\n' "$1" \
    "$(mb "$2")" "$(mb "$3")" "$(mb $(($2 - standing_rss)))" "$(mb $(($3 - standing_anon)))"
}
memory "library open:" "$opened_rss" "$opened_anon"
memory "just after it closed:" "$closed_rss" "$closed_anon"
memory "$([ "$later" = 60 ] && echo "a minute later:" || echo "$later s later:")" "$later_rss" \
  "$later_anon"
stop_app
