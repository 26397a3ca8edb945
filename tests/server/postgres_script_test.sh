#!/usr/bin/env bash
# scripts/postgres.sh starts its cluster in folders a checkout may well have: one whose path holds
# a space, and one deep enough that a socket inside it would have too long an address. Skipped (77)
# where PostgreSQL is not installed.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/scripts/postgres.sh"
moxie_pg_bin >/dev/null || { echo "PostgreSQL is not installed: skipped"; exit 77; }
work=$(mktemp -d)
chmod 711 "$work"
trap 'moxie_pg_stop; rm -rf "$work"' EXIT
status=0
for dir in "$work/with space" "$work/$(printf 'd%.0s' {1..100})"; do
  if moxie_pg_start "$dir" fast >"$work/start.log" 2>&1 &&
    "$MOXIE_PG_BIN/psql" -Atq "$MOXIE_PG_URI/postgres" -c 'SELECT 1' >/dev/null; then
    echo "started in $dir"
  else
    echo "cannot start in $dir:"; tail -n 3 "$work/start.log"; status=1
  fi
  moxie_pg_stop
done
exit "$status"
