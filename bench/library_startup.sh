#!/usr/bin/env bash
# What a new user feels of the library: the time from launch on a first start (no application
# data, so the library opens) to the library drawn with every pet's picture, the first time after
# the build (cold: nothing decoded yet, files possibly not in the page cache) and again (warm), and
# the resident and private memory of the app then, against the same app standing with a pet and
# the library never opened.
#
#   bench/library_startup.sh [BUILD_DIR]     (default build/release, the Release build made here)
#
# Without DISPLAY it starts the same headless desktop as the tests.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/release}
source "$top/bench/desktop_bench.sh"
moxie_bench_build "$build" moxie first_frame desktop_wait

work=$(mktemp -d)
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  [ -n "${started_desktop:-}" ] && moxie_desktop_stop
  rm -rf "$work"
}
trap cleanup EXIT
moxie_bench_desktop "$work" "$build"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
memory() {  # PID: resident and private (anonymous) kB
  awk '/^Rss:/{r=$2} /^Anonymous:/{a=$2} END{print r, a}' "/proc/$1/smaps_rollup"
}

first_start() {  # sets $elapsed (ms to the library drawn) and leaves the app running as $app
  rm -rf "$work/appdata" "$work/log"
  local started
  started=$(now_ms)
  APPDATA="$work/appdata" QT_SCALE_FACTOR=1 "$build/bin/moxie" >"$work/log" 2>&1 &
  app=$!
  for _ in $(seq 1 3000); do
    grep -q "library drawn" "$work/log" && break
    sleep 0.005
  done
  grep -q "library drawn" "$work/log" || { echo "the library was not drawn" >&2; exit 1; }
  elapsed=$(($(now_ms) - started))
}
stop() {
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=""
}

first_start
cold=$elapsed
stop
warms=()
for _ in 1 2 3; do
  first_start
  warms+=("$elapsed")
  stop
done
warm=$(printf '%s\n' "${warms[@]}" | sort -n | sed -n 2p)
first_start
sleep 3
read -r rss anon <<<"$(memory "$app")"
stop

# The same app with a pet on the desktop and the library never opened.
data="$work/appdata/com.moxie/moxie"
rm -rf "$work/appdata"
mkdir -p "$data"
echo '{"schema":1,"currentPetId":"builtin-ragdoll","adoptedPetIds":["builtin-ragdoll"]}' \
  >"$data/settings.json"
result=$(APPDATA="$work/appdata" QT_SCALE_FACTOR=1 "$build/bin/first_frame" "moxie pet" 60 -- \
  "$build/bin/moxie" 2>/dev/null) || { echo "no first frame" >&2; exit 1; }
pet=${result#* }
sleep 3
read -r petRss petAnon <<<"$(memory "$pet")"
kill "$pet" 2>/dev/null || true

printf 'library drawn with its pets, first start after the build: %d ms\n' "$cold"
printf 'library drawn with its pets, warm (median of 3):          %d ms\n' "$warm"
printf 'app with the library open:  resident %d MB, private %d MB\n' $((rss / 1024)) $((anon / 1024))
printf 'app with a pet, no library: resident %d MB, private %d MB\n' $((petRss / 1024)) \
  $((petAnon / 1024))
