#!/usr/bin/env bash
# moxie-server as a deployment beyond one process, on this machine: a throwaway PostgreSQL
# cluster, two servers sharing it and one data folder, and haproxy in front of them on one port.
# Sourced by scripts/server-cluster, the fault test and the benchmark.
#
#   moxie_cluster_start WORK SERVER CATALOG [PORT] [fast]
#       starts it all; PORT 0 or none picks a free one. Sets MOXIE_CLUSTER_PORT and
#       MOXIE_CLUSTER_DATA (the shared data folder). Logs go to WORK/*.log.
#   moxie_cluster_kill N        SIGKILL to server N (1 or 2)
#   moxie_cluster_server N      (re)starts server N on its own port
#   moxie_cluster_stop          stops everything and removes WORK
#
# MOXIE_CLUSTER_OPTIONS, an array, holds further options for both servers.
source "$(dirname "${BASH_SOURCE[0]}")/postgres.sh"

# Waits until something answers HTTP on the port.
moxie_wait_http() {  # PORT PATH
  local _
  for _ in $(seq 1 200); do
    curl -fs -o /dev/null "http://127.0.0.1:$1$2" && return 0
    sleep 0.05
  done
  return 1
}

moxie_cluster_server() {  # N
  local n=$1 port_var="MOXIE_CLUSTER_PORT_$1" pid_var="MOXIE_CLUSTER_PID_$1"
  "$MOXIE_CLUSTER_SERVER" --data "$MOXIE_CLUSTER_DATA" --database "$MOXIE_CLUSTER_DATABASE" \
    --catalog "$MOXIE_CLUSTER_CATALOG" --port "${!port_var}" --trusted-proxy 127.0.0.1 \
    "${MOXIE_CLUSTER_OPTIONS[@]}" \
    2>>"$MOXIE_CLUSTER_WORK/server-$n.log" &
  printf -v "$pid_var" '%s' $!
  moxie_wait_http "${!port_var}" /api/moxie/custom/plans ||
    { echo "server $n did not start:" >&2; tail -n 20 "$MOXIE_CLUSTER_WORK/server-$n.log" >&2; return 1; }
}

moxie_cluster_kill() {  # N
  local pid_var="MOXIE_CLUSTER_PID_$1"
  kill -9 "${!pid_var}" 2>/dev/null || true
  wait "${!pid_var}" 2>/dev/null || true
}

moxie_cluster_start() {  # WORK SERVER CATALOG [PORT] [fast]
  MOXIE_CLUSTER_WORK=$1
  MOXIE_CLUSTER_SERVER=$2
  MOXIE_CLUSTER_CATALOG=$3
  MOXIE_CLUSTER_PORT=${4:-0}
  local mode=${5:-}
  mkdir -p "$MOXIE_CLUSTER_WORK"
  chmod 711 "$MOXIE_CLUSTER_WORK"  # the database's user reaches its folder inside
  moxie_pg_start "$MOXIE_CLUSTER_WORK/postgres" "$mode" || return 1
  MOXIE_CLUSTER_DATABASE=$(moxie_pg_createdb moxie) || return 1
  MOXIE_CLUSTER_DATA="$MOXIE_CLUSTER_WORK/data"
  MOXIE_CLUSTER_PORT_1=$(moxie_free_port)
  MOXIE_CLUSTER_PORT_2=$(moxie_free_port)
  [ "$MOXIE_CLUSTER_PORT" = 0 ] && MOXIE_CLUSTER_PORT=$(moxie_free_port)
  moxie_cluster_server 1 || return 1
  moxie_cluster_server 2 || return 1

  # haproxy names each client in X-Forwarded-For, which the servers trust from it alone, and ends
  # a request whose head has not arrived whole within 10 s.
  # Round robin over both; a server that stops answering its checks is left out within a second,
  # and a request whose connection could not be made is sent to the other at once. Requests are
  # never resent once a server may have begun on them: a client whose request was in flight on a
  # server that died gets a 502, or on a kept-alive connection has it closed without an answer.
  cat >"$MOXIE_CLUSTER_WORK/haproxy.cfg" <<EOF
global
  maxconn 4096
defaults
  mode http
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  timeout http-request 10s
  option forwardfor
  retries 3
  option redispatch 1
frontend api
  bind 127.0.0.1:$MOXIE_CLUSTER_PORT
  default_backend servers
backend servers
  balance roundrobin
  option httpchk GET /api/moxie/custom/plans
  server one 127.0.0.1:$MOXIE_CLUSTER_PORT_1 check inter 300ms fall 2 rise 2
  server two 127.0.0.1:$MOXIE_CLUSTER_PORT_2 check inter 300ms fall 2 rise 2
EOF
  haproxy -f "$MOXIE_CLUSTER_WORK/haproxy.cfg" -db >"$MOXIE_CLUSTER_WORK/haproxy.log" 2>&1 &
  MOXIE_CLUSTER_HAPROXY=$!
  moxie_wait_http "$MOXIE_CLUSTER_PORT" /api/moxie/custom/plans ||
    { echo "haproxy did not start:" >&2; cat "$MOXIE_CLUSTER_WORK/haproxy.log" >&2; return 1; }
}

moxie_cluster_stop() {
  [ -n "${MOXIE_CLUSTER_WORK:-}" ] || return 0
  [ -n "${MOXIE_CLUSTER_HAPROXY:-}" ] && kill "$MOXIE_CLUSTER_HAPROXY" 2>/dev/null
  local pid
  for pid in "${MOXIE_CLUSTER_PID_1:-}" "${MOXIE_CLUSTER_PID_2:-}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  moxie_pg_stop
  rm -rf "$MOXIE_CLUSTER_WORK"
  MOXIE_CLUSTER_WORK=""
}
