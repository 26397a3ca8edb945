#!/usr/bin/env bash
# The server's legitimate load with and without hostile clients beside it, on one server on SQLite
# and on two servers on PostgreSQL behind haproxy: server_load_bench's clients alone, then the same
# clients while server_hostile_bench holds slow connections, sends header and range bombs and
# floods events. The legitimate clients come from loopback addresses of their own, as users do, and
# the hostile ones from others. Reports the legitimate clients' requests/s and latencies (with
# --check: nothing acknowledged was lost), what the server answered the hostile clients, and each
# server's peak memory. Release builds.
#
#   bench/server_hostile.sh [SECONDS (30)] [SLOW CONNECTIONS (200)]
#
# MOXIE_HOSTILE_SERVER names another moxie-server binary to measure (say, an older build).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-30}
slow=${2:-200}
clients=32
build="$top/build/release"
source "$top/bench/desktop_bench.sh"
source "$top/scripts/cluster.sh"
moxie_install_cluster_packages
moxie_bench_build "$build" moxie-server server_load_bench server_hostile_bench
server=${MOXIE_HOSTILE_SERVER:-$build/bin/moxie-server}
catalog="$top/data/server/catalog"
file=$(cd "$catalog" && find . -name '*.mp4' | sort | head -n1)
file="/files/catalog/${file#./}"

work=$(mktemp -d)
chmod 711 "$work"  # the database runs as another user inside it
sqlite_pid=""
cleanup() {
  [ -n "$sqlite_pid" ] && kill "$sqlite_pid" 2>/dev/null && wait "$sqlite_pid" 2>/dev/null
  moxie_cluster_stop
  rm -rf "$work"
}
trap cleanup EXIT

peak() {  # PID...: each one's peak resident memory
  local pid
  for pid in "$@"; do
    awk '/VmHWM/ { printf "%d MB ", $2 / 1024 }' "/proc/$pid/status"
  done
}

status=0
load() {  # PORT DATA: the legitimate clients' summary; a lost write fails the run
  "$build/bin/server_load_bench" "$clients" "$seconds" --target "127.0.0.1:$1" --data "$2" --spread \
    --check 2>"$work/load.err" >"$work/load.out" || status=1
  head -n1 "$work/load.out"
  grep -v '^error: ' "$work/load.err" | sed 's/^/    /' || true
}

# LABEL PORT DATA PID...
measure() {
  local label=$1 port=$2 data=$3
  shift 3
  echo "== $label"
  printf '  %-28s' "alone:"
  load "$port" "$data"
  "$build/bin/server_hostile_bench" "127.0.0.1:$port" "$((seconds + 2))" --file "$file" \
    --slow "$slow" >"$work/hostile.out" &
  local hostile=$!
  sleep 2  # the attack under way before the clients come
  printf '  %-28s' "beside hostile clients:"
  load "$port" "$data"
  wait "$hostile" || status=1
  sed 's/^/  /' "$work/hostile.out"
  echo "  peak memory of the server(s): $(peak "$@")"
}

sqlite_port=$(moxie_free_port)
"$server" --data "$work/sqlite" --port "$sqlite_port" --catalog "$catalog" 2>/dev/null &
sqlite_pid=$!
moxie_wait_http "$sqlite_port" /api/moxie/custom/plans
measure "one server, SQLite" "$sqlite_port" "$work/sqlite" "$sqlite_pid"
kill "$sqlite_pid" && wait "$sqlite_pid" 2>/dev/null || true
sqlite_pid=""

if moxie_cluster_start "$work/cluster" "$server" "$catalog" 2>"$work/cluster.err"; then
  measure "two servers on PostgreSQL behind haproxy" "$MOXIE_CLUSTER_PORT" "$MOXIE_CLUSTER_DATA" \
    "$MOXIE_CLUSTER_PID_1" "$MOXIE_CLUSTER_PID_2"
else
  echo "== the PostgreSQL cluster could not start here: skipped"
  cat "$work/cluster.err" >&2
fi
exit "$status"
