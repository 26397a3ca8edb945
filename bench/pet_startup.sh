#!/usr/bin/env bash
# What users feel of the pet at start and while it stands: the time from launch to the pet's first
# frame on screen with a cold matte cache and with a warm one, the app's CPU share while the pet
# stands (the HUD window exists, hidden), and its resident memory.
#
#   bench/pet_startup.sh [BUILD_DIR]     (default build/release, the Release build made here)
#
# Without DISPLAY it starts the same headless desktop as the tests. MOXIE_BENCH_QUICK=1 makes a
# smoke run (one short window) that shows the bench works; its figures mean nothing.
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

data="$work/appdata/com.moxie/moxie"
mkdir -p "$data"
echo '{"schema":1,"currentPetId":"builtin-ragdoll","adoptedPetIds":["builtin-ragdoll"]}' \
  >"$data/settings.json"
# One clip per action.
actions=$(find "$top/data/app/assets/pets/builtin-ragdoll" -maxdepth 1 -name '*.mp4' | wc -l)

launch() {  # sets $elapsed to the milliseconds to the first frame; leaves the app running as $app
  local result
  result=$(APPDATA="$work/appdata" QT_SCALE_FACTOR=1 "$build/bin/first_frame" "moxie pet" 60 -- \
    "$build/bin/moxie" 2>/dev/null) || { echo "no first frame" >&2; exit 1; }
  app=${result#* }
  elapsed=${result%% *}
}
stop() {  # the app is first_frame's child, not ours: wait for it to be gone
  kill "$app" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  app=""
}
cached() { find "$data/matte-cache/v1" -maxdepth 1 -name '*.moxmat' 2>/dev/null | wc -l; }

launch
cold=$elapsed
# Let it key the rest of its clips in the background, as it does once it has stood a while.
for i in $(seq 1 120); do [ "$(cached)" -ge "$actions" ] && break; sleep 0.5; done
stop
launch
warm=$elapsed
sleep 8  # past the settling of the warmer, which then finds everything built
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$app/stat"; }
# Three windows of 20 s: this machine is shared, so one window alone can be an outlier.
windows=3 seconds=20
[ "${MOXIE_BENCH_QUICK:-0}" = 1 ] && windows=1 seconds=2
shares=()
for _ in $(seq 1 "$windows"); do
  before=$(cpu)
  start=$(date +%s.%N)
  sleep "$seconds"
  after=$(cpu)
  end=$(date +%s.%N)
  shares+=("$(echo "($after - $before) / $ticks / ($end - $start) * 100" | bc -l)")
done
read -r low share high <<<"$(printf '%s\n' "${shares[@]}" | sort -g | tr '\n' ' ')"
[ -n "${share:-}" ] || share=$low high=$low
rss=$(awk '/VmRSS/{print $2}' "/proc/$app/status")
stop

printf 'first pet frame on screen, cold matte cache: %d ms\n' "$cold"
printf 'first pet frame on screen, warm matte cache: %d ms   (target under 1000)\n' "$warm"
printf 'CPU while the pet stands (24 fps):           %.2f %% of one core, median of %d × %d s (%.2f to %.2f)   (target under 3, aim 1.5)\n' "$share" "$windows" "$seconds" "$low" "$high"
printf 'resident memory while it stands:             %d MB   (target under 80)\n' $((rss / 1024))
