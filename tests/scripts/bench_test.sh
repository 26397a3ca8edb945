#!/usr/bin/env bash
# The benchmarks as the README gives them, each in its shortest form (one run, a second of load,
# the desktop benches' smoke runs): they build, start and report. Their figures mean nothing on a
# machine busy with the tests.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"
release=build/release
fail() {
  echo "FAILED: $*"
  exit 1
}
step() {  # LABEL COMMAND...: runs the command, shows its last lines, fails with it
  local label=$1 out status=0
  shift
  echo "== $label"
  out=$("$@" 2>&1) || status=$?
  echo "$out" | tail -n 6
  [ "$status" -eq 0 ] || fail "$label exited with $status"
}

step "the README's build of the benchmarks" sh -c "cmake -S . -B $release -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Release -DMOXIE_BUILD_TESTS=OFF \
  -DMOXIE_BUILD_BENCH=ON >/dev/null && cmake --build $release --target matte_bench \
  matte_speed_bench server_load_bench photo_prep_bench"
step "matte_bench" taskset -c 1 "$release/bin/matte_bench" --benchmark_min_time=0.01
step "matte_speed_bench" "$release/bin/matte_speed_bench" --runs 1
step "photo_prep_bench" env QT_QPA_PLATFORM=offscreen "$release/bin/photo_prep_bench" \
  --benchmark_min_time=0.01
step "server_load_bench" "$release/bin/server_load_bench" 4 1
if command -v haproxy >/dev/null && source scripts/postgres.sh && moxie_pg_bin >/dev/null; then
  step "bench/server_cluster.sh" bench/server_cluster.sh 4 1
else
  echo "== bench/server_cluster.sh skipped: no PostgreSQL or haproxy here"
fi
step "bench/server_hostile.sh" bench/server_hostile.sh 2 20
for script in pet_startup library_startup pet_cost; do
  step "bench/$script.sh" env -u DISPLAY -u WAYLAND_DISPLAY MOXIE_BENCH_QUICK=1 "bench/$script.sh"
done
