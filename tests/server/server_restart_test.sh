#!/usr/bin/env bash
# moxie-server killed with SIGKILL keeps what it answered for: the user and the token, the made-to-
# order request and the sync document are all there after a restart on the same data folder; and
# SIGTERM ends it with status 0.
set -euo pipefail
server=$1
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "$1"; cat "$work/server.log"; exit 1; }

start() {
  "$server" --data "$work/data" --port 0 --pace 3600 2>"$work/server.log" &
  pid=$!
  for _ in $(seq 1 100); do
    port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\),.*/\1/p' "$work/server.log")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  fail "the server did not start"
}
api() {  # METHOD PATH [BODY]
  curl -s -X "$1" "http://127.0.0.1:$port$2" -H "Authorization: Bearer ${token:-}" \
    -H 'Content-Type: application/json' ${3:+-d "$3"}
}

start
api POST /api/moxie/sms/send '{"phone":"13212345678"}' >/dev/null
code=$(tail -n1 "$work/data/sms-outbox.txt" | cut -f2)
token=$(api POST /api/moxie/auth/login "{\"phone\":\"13212345678\",\"code\":\"$code\",\"device_id\":\"d\"}" |
  jq -r .data.token)
[ ${#token} -eq 64 ] || fail "no token"
doc='{"settings":{"updatedAt":5,"currentPetId":"a","adoptedPetIds":["a"]},"stats":{},"voice":null}'
[ "$(api PUT /api/moxie/sync "{\"base_version\":0,\"data\":$doc}" | jq .data.version)" = 1 ] ||
  fail "the document was not stored"
ticket=$(api POST /api/moxie/custom/upload-tickets '{"count":1}' | jq .data[0])
convert -size 64x64 xc:orange "$work/photo.jpg"
fields=()
for name in key expires max_bytes signature; do
  fields+=(-F "$name=$(jq -r ".fields.$name" <<<"$ticket")")
done
status=$(curl -s -o /dev/null -w '%{http_code}' "${fields[@]}" -F "file=@$work/photo.jpg" \
  "$(jq -r .url <<<"$ticket")")
[ "$status" = 204 ] || fail "the upload answered $status"
key=$(jq -r .key <<<"$ticket")
id=$(api POST /api/moxie/custom/requests "{\"name\":\"团子\",\"species\":\"cat\",\"photo_keys\":[\"$key\"]}" |
  jq .data.id)

kill -9 "$pid"
wait "$pid" 2>/dev/null || true
start
[ "$(api GET /api/moxie/custom/requests | jq .data[0].id)" = "$id" ] ||
  fail "the request or the token did not survive"
synced=$(api PUT /api/moxie/sync '{"base_version":0,"data":{}}')
[ "$(jq -c '[.data.version, .data.data.settings.currentPetId]' <<<"$synced")" = '[2,"a"]' ] ||
  fail "the sync document did not survive: $synced"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "SIGTERM ended the server with status $status"
echo "after SIGKILL: token, request $id and sync document kept; SIGTERM: status 0"
