#!/usr/bin/env bash
# The server under load in three deployments, one after another in one run, each loaded by
# server_load_bench with the same clients for the same time: one server on SQLite, one server on
# PostgreSQL, and two servers on that PostgreSQL behind haproxy. Release builds; PostgreSQL with its
# default durability (every commit flushed).
#
#   bench/server_cluster.sh [CLIENTS (32)] [SECONDS (10)]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clients=${1:-32}
seconds=${2:-10}
build="$top/build/release"
source "$top/bench/desktop_bench.sh"
source "$top/scripts/cluster.sh"
# Every client comes from 127.0.0.1 and sends events without pause: the limits per address and per
# device would be what is measured.
limits=(--sms-per-address-hour 0 --events-per-address-hour 0 --events-per-device-day 0)
MOXIE_CLUSTER_OPTIONS=("${limits[@]}")
moxie_install_cluster_packages
moxie_bench_build "$build" moxie-server server_load_bench

work=$(mktemp -d)
chmod 711 "$work"  # the database runs as another user inside it
sqlite_pid=""
cleanup() {
  [ -n "$sqlite_pid" ] && kill "$sqlite_pid" 2>/dev/null && wait "$sqlite_pid" 2>/dev/null
  moxie_cluster_stop
}
trap cleanup EXIT
moxie_cluster_start "$work/cluster" "$build/bin/moxie-server" "$top/data/server/catalog"
sqlite_port=$(moxie_free_port)
"$build/bin/moxie-server" --data "$work/sqlite" --port "$sqlite_port" \
  --catalog "$top/data/server/catalog" "${limits[@]}" 2>"$work/sqlite.log" &
sqlite_pid=$!
moxie_wait_http "$sqlite_port" /api/moxie/custom/plans

load() {  # LABEL PORT DATA
  printf '%-34s ' "$1:"
  "$build/bin/server_load_bench" "$clients" "$seconds" --target "127.0.0.1:$2" --data "$3" --check |
    head -n1
}
load "one server, SQLite" "$sqlite_port" "$work/sqlite"
load "one server, PostgreSQL" "$MOXIE_CLUSTER_PORT_1" "$MOXIE_CLUSTER_DATA"
load "two servers behind haproxy" "$MOXIE_CLUSTER_PORT" "$MOXIE_CLUSTER_DATA"
