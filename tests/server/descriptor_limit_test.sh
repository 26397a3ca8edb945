#!/usr/bin/env bash
# moxie-server under a low limit on open files: connections past what its descriptors allow are
# refused with 503 at once, instead of waiting unaccepted in the listen queue while the server's
# files and database fail, and once they go the server answers again.
set -euo pipefail
server=$1
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "$1"; cat "$work/server.log"; exit 1; }

# The limit holds for the server alone, soft and hard, so it cannot raise it.
(ulimit -n 200 && exec "$server" --data "$work/data" --port 0 --pace 3600 \
  --max-connections-per-address 1000) 2>"$work/server.log" &
pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\),.*/\1/p' "$work/server.log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || fail "the server did not start"

# Idle connections, each holding a descriptor of the server's, far more than it has.
held=()
for _ in $(seq 1 300); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  held+=("$fd")
done
exec {last}<>"/dev/tcp/127.0.0.1/$port"
answer=$(timeout 10 head -c 12 <&"$last" || true)
[ "$answer" = "HTTP/1.1 503" ] || fail "a connection past the descriptors got \"$answer\", not 503"
exec {last}>&-
for fd in "${held[@]}"; do exec {fd}>&-; done

status=""
for _ in $(seq 1 50); do
  status=$(curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:$port/api/moxie/custom/plans" || true)
  [ "$status" = 200 ] && break
  sleep 0.1
done
[ "$status" = 200 ] || fail "the server did not answer again ($status)"
echo "connections past the descriptors are refused and the server answers on"
