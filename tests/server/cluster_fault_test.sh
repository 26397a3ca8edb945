#!/usr/bin/env bash
# Two moxie-server instances on PostgreSQL behind haproxy, under the load bench; one is killed with
# SIGKILL mid-run and started again. The run must end with no lost or duplicated write (each client
# checks its own sync document and events) and errors only for requests that were in flight on the
# killed server, and the restarted server must be serving again. Skipped (77) where PostgreSQL or
# haproxy is missing.
set -euo pipefail
server=$1 bench=$2 catalog=$3
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/scripts/cluster.sh"
if ! moxie_pg_bin >/dev/null || ! command -v haproxy >/dev/null; then
  echo "PostgreSQL or haproxy is not installed: the fault test of the cluster is skipped"
  exit 77
fi
work=$(mktemp -d)
load=""
# Every client comes from 127.0.0.1: the limits per address would be what fails.
MOXIE_CLUSTER_OPTIONS=(--sms-per-address-hour 0 --events-per-address-hour 0 --events-per-device-day 0)
trap '[ -n "$load" ] && kill "$load" 2>/dev/null; moxie_cluster_stop' EXIT
moxie_cluster_start "$work" "$server" "$catalog" 0 fast

"$bench" 32 12 --target "127.0.0.1:$MOXIE_CLUSTER_PORT" --data "$MOXIE_CLUSTER_DATA" --check \
  --errors-at "$work/errors" >"$work/bench.out" 2>&1 &
load=$!
sleep 4
killed=$(date +%s.%N)
moxie_cluster_kill 1
echo "server 1 killed"
sleep 2
moxie_cluster_server 1
back=$(date +%s.%N)
echo "server 1 started again"
status=0
wait "$load" || status=$?
load=""
cat "$work/bench.out"
[ "$status" -eq 0 ] || { echo "the load run found faults"; tail -n 5 "$work"/server-*.log; exit 1; }

# Errors only for requests that were on the killed server, so only while it was down: none before
# the kill, none once it answered again.
errors=$(wc -l <"$work/errors")
late=$(awk -v k="$killed" -v b="$back" '$1 < k - 0.05 || $1 > b' "$work/errors" | wc -l)
last=$(sort -n "$work/errors" | tail -n1)
echo "$errors errors, $late of them while server 1 was up; the last $(
  awk -v k="$killed" -v f="${last:-$killed}" 'BEGIN { printf "%.2f", f - k }') s after the kill"
[ "$late" -eq 0 ] || { echo "errors for requests that were not on the killed server"; exit 1; }

# The restarted server took requests again.
served=$(awk '/listening on/ { n++ } n == 2 && /PUT \/api\/moxie\/sync 200/ { c++ } END { print c + 0 }' \
  "$work/server-1.log")
echo "server 1 answered $served syncs after its restart"
[ "$served" -gt 0 ] || { echo "haproxy never sent the restarted server any work"; exit 1; }
