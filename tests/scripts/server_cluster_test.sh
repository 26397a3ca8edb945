#!/usr/bin/env bash
# scripts/server-cluster as docs/server.md gives it: PostgreSQL, two servers and haproxy start,
# the cluster answers on the port asked for and signs a user in, and Ctrl+C stops them all and
# removes what they kept. Skipped (77) where PostgreSQL or haproxy cannot be had.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/scripts/deps.sh"
if ! moxie_install_cluster_packages >/dev/null 2>&1; then
  echo "PostgreSQL or haproxy cannot be installed here: skipped"
  exit 77
fi
source "$top/scripts/postgres.sh"
source "$top/tests/scripts/session.sh"
port=$(moxie_free_port)
work=$(mktemp -d)
out="$work/cluster.out"
MOXIE_SESSION=""
fail() {
  echo "FAILED: $*"
  echo "--- scripts/server-cluster said:"
  cat "$out"
  exit 1
}
cleanup() {
  [ -n "$MOXIE_SESSION" ] && moxie_session_interrupt 30 >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

moxie_session_start "$out" "$top/scripts/server-cluster" --port "$port"
deadline=$((SECONDS + 300))  # the Release server is built first when it is not there yet
until grep -q "Press Ctrl+C to stop them all" "$out"; do
  kill -0 "$MOXIE_SESSION" 2>/dev/null || fail "scripts/server-cluster ended early"
  [ "$SECONDS" -lt "$deadline" ] || fail "the cluster did not come up"
  sleep 0.2
done
folder=$(sed -n 's/^  shared data folder: //p' "$out")
[ -d "$folder" ] || fail "no shared data folder named"
api="http://127.0.0.1:$port/api/moxie"
phone=13800138077
curl -fsS -XPOST "$api/sms/send" -d "{\"phone\":\"$phone\"}" >/dev/null || fail "no code was sent"
code=$(awk -F'\t' -v p="$phone" '$1 == p {c = $2} END {print c}' "$folder/sms-outbox.txt")
[ -n "$code" ] || fail "no code in the shared outbox"
reply=$(curl -fsS -XPOST "$api/auth/login" \
  -d "{\"phone\":\"$phone\",\"code\":\"$code\",\"device_id\":\"d\"}") || fail "the sign-in failed"
echo "$reply" | jq -e '.code == 0 and (.data.token | length > 0)' >/dev/null ||
  fail "the sign-in was refused: $reply"

moxie_session_interrupt 30 >"$work/left" || fail "$(cat "$work/left")"
MOXIE_SESSION=""
if curl -fs -o /dev/null --max-time 2 "$api/custom/plans"; then fail "the port still answers"; fi
[ ! -e "$folder" ] || fail "the shared data folder was left behind"
echo "scripts/server-cluster: up on port $port, signed in through haproxy, Ctrl+C ended all" \
  "$MOXIE_SESSION_ENDED of its processes and removed its folder"
