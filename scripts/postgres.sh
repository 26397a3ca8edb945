#!/usr/bin/env bash
# A throwaway PostgreSQL cluster in a folder: initdb'd and run as an unprivileged user (nobody when
# started by root), listening on 127.0.0.1 only, with a random password for its one role "moxie"
# kept in a password file. Sourced by scripts/test, scripts/server-cluster and the benchmarks.
#
#   moxie_pg_start DIR [fast]   exports MOXIE_PG_URI (postgresql://moxie@127.0.0.1:PORT, no
#                               database) and PGPASSFILE; "fast" gives up durability for tests
#   moxie_pg_createdb NAME      prints the address of a new database NAME
#   moxie_pg_stop               stops the cluster and removes its folder

# A port on 127.0.0.1 nothing listens on now.
moxie_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

moxie_pg_bin() {
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
  [ -n "$bin" ] && [ -x "$bin/initdb" ] && echo "$bin"
}

# Runs a command as the cluster's user.
moxie_pg_as() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

moxie_pg_start() {  # DIR [fast]
  local dir=$1 mode=${2:-} bin port password
  bin=$(moxie_pg_bin) || { echo "PostgreSQL's server programs are not installed" >&2; return 1; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  MOXIE_PG_DIR=$dir
  MOXIE_PG_BIN=$bin
  # What a run that was killed left behind.
  if [ -d "$dir/cluster/data" ]; then
    moxie_pg_as "$bin/pg_ctl" -D "$dir/cluster/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir/cluster" "$dir/pgpass"
  password=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32)
  # The cluster's own folder belongs to its user; the password file for clients to the caller.
  mkdir -p "$dir/cluster"
  chmod 711 "$dir"
  moxie_pg_as test -x "$dir" ||
    { echo "$dir cannot be reached by the cluster's user (nobody): a folder above it is closed" >&2; return 1; }
  [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$dir/cluster"
  chmod 700 "$dir/cluster"
  (umask 077 && printf '%s\n' "$password" >"$dir/cluster/pwfile")
  [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$dir/cluster/pwfile"
  moxie_pg_as "$bin/initdb" -D "$dir/cluster/data" -U moxie --auth=scram-sha-256 \
    --pwfile="$dir/cluster/pwfile" -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; return 1; }
  rm -f "$dir/cluster/pwfile"
  # TCP on 127.0.0.1 alone: pg_ctl passes these through a shell, and a socket in the folder would
  # fail where its path holds a space or is longer than a socket's address allows.
  local options=(-c listen_addresses=127.0.0.1 -c unix_socket_directories= -c max_connections=300)
  [ "$mode" = fast ] && options+=(-c fsync=off -c synchronous_commit=off -c full_page_writes=off)
  local attempt
  for attempt in 1 2 3 4 5; do
    port=$(moxie_free_port)
    if moxie_pg_as "$bin/pg_ctl" -D "$dir/cluster/data" -l "$dir/cluster/postgres.log" -w -t 60 \
      -o "-p $port ${options[*]}" start >/dev/null; then
      (umask 077 && printf '127.0.0.1:%s:*:moxie:%s\n' "$port" "$password" >"$dir/pgpass")
      export PGPASSFILE="$dir/pgpass"
      export MOXIE_PG_URI="postgresql://moxie@127.0.0.1:$port"
      return 0
    fi
  done
  cat "$dir/cluster/postgres.log" >&2
  return 1
}

moxie_pg_createdb() {  # NAME
  "$MOXIE_PG_BIN/psql" -q -v ON_ERROR_STOP=1 "$MOXIE_PG_URI/postgres" \
    -c "CREATE DATABASE \"$1\"" >/dev/null && echo "$MOXIE_PG_URI/$1"
}

moxie_pg_stop() {
  [ -n "${MOXIE_PG_DIR:-}" ] || return 0
  if [ -d "$MOXIE_PG_DIR/cluster/data" ]; then
    moxie_pg_as "$MOXIE_PG_BIN/pg_ctl" -D "$MOXIE_PG_DIR/cluster/data" -m fast -w stop \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$MOXIE_PG_DIR"
  MOXIE_PG_DIR=""
}
