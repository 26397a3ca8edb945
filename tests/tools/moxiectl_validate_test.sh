#!/usr/bin/env bash
# moxiectl validate on fixture pet folders: its output and exit status as pet makers see them.
set -u
moxiectl=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect() {  # NAME EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR -- ARGS...
  local name=$1 status=$2 want_out=$3 want_err=$4
  shift 5
  local out err code
  out=$("$moxiectl" "$@" 2>"$work/err")
  code=$?
  err=$(cat "$work/err")
  if [ "$code" != "$status" ] || [ "$out" != "$want_out" ] || { [ "$want_err" != "*" ] && [ "$err" != "$want_err" ]; }; then
    echo "FAIL $name: status $code (want $status)"
    echo "--- stdout"; echo "$out"; echo "--- want"; echo "$want_out"
    echo "--- stderr"; echo "$err"; echo "--- want"; echo "$want_err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# A complete pet with two voices.
pet="$work/lulu"
mkdir -p "$pet/voices/sweet" "$pet/voices/calm"
cat >"$pet/pet.json" <<'JSON'
{"schema": 1, "id": "lulu", "name": "露露", "species": "cat", "origin": "custom",
 "cover": "cover.png", "actions": ["stand", "walk", "feed"],
 "voices": [{"id": "sweet", "name": "甜美"}, {"id": "calm", "name": "安静"}]}
JSON
touch "$pet/stand.mp4" "$pet/walk.mp4" "$pet/feed.mp4" "$pet/cover.png"
touch "$pet/voices/sweet/feed-1.wav" "$pet/voices/sweet/feed-2.wav" "$pet/voices/sweet/stand-1.wav" \
  "$pet/voices/sweet/feed-x.wav" "$pet/voices/sweet/hello-1.wav"
expect complete 0 "id: lulu
name: 露露
origin: custom
actions: stand walk feed
complete: yes
voice sweet: 3 lines
voice calm: 0 lines" "" -- validate "$pet"

# The same pet with a clip and its cover missing.
rm "$pet/walk.mp4" "$pet/cover.png"
expect incomplete 0 "id: lulu
name: 露露
origin: custom
actions: stand walk feed
complete: no
missing: walk.mp4
missing: cover.png
voice sweet: 3 lines
voice calm: 0 lines" "" -- validate "$pet"

# A built-in pet outside the app's own folder: valid, with a warning, since the app skips it there.
sed -i 's/"origin": "custom"/"origin": "builtin"/' "$pet/pet.json"
expect builtin-elsewhere 0 "id: lulu
name: 露露
origin: builtin
actions: stand walk feed
complete: no
missing: walk.mp4
missing: cover.png
voice sweet: 3 lines
voice calm: 0 lines" "warning: origin builtin is read only from the app's own pets; installed among the user's pets it is skipped (use custom or paid)" -- validate "$pet"
sed -i 's/"origin": "builtin"/"origin": "custom"/' "$pet/pet.json"

# A definition error: exit 1 with the parser's message alone on stderr.
bad="$work/bad"
mkdir -p "$bad"
echo '{"schema": 1, "id": "bad", "name": "x", "species": "cat", "origin": "custom", "cover": "c.png", "actions": ["walk"]}' >"$bad/pet.json"
expect bad-definition 1 "" "actions must include stand" -- validate "$bad"
printf '{"schema": 1, "name": "\xff"}' >"$bad/pet.json"
expect bad-utf8 1 "" "pet.json is not valid UTF-8" -- validate "$bad"

# Hostile definitions answer at once with exit 1 and a message: nested 200,000 levels deep (the
# parser's message builder once overflowed its stack), a pipe (once blocked for ever) and a link to
# /dev/zero (once exhausted memory).
hostile() {  # NAME EXPECTED_STDERR
  local name=$1 want=$2 out code
  out=$(timeout 1 "$moxiectl" validate "$work/$name" 2>&1 >/dev/null)
  code=$?
  if [ "$code" != 1 ] || [ "$out" != "$want" ]; then
    echo "FAIL $name: status $code (want 1), stderr: $out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
mkdir -p "$work/deep" "$work/fifo" "$work/zero"
{
  printf '{"schema": 1, "id": "deep", "walkFacing": '
  head -c 200000 /dev/zero | tr '\0' '['
  head -c 200000 /dev/zero | tr '\0' ']'
  printf '}'
} >"$work/deep/pet.json"
hostile deep "pet.json is not JSON: nested more than 100 levels deep"
mkfifo "$work/fifo/pet.json"
hostile fifo "pet.json is not a regular file"
ln -s /dev/zero "$work/zero/pet.json"
hostile zero "pet.json is not a regular file"

# No pet.json: exit 2 with a one-line error.
mkdir -p "$work/empty"
expect no-definition 2 "" "*" -- validate "$work/empty"
[ "$(wc -l <"$work/err")" = 1 ] || { echo "FAIL no-definition: error is not one line"; failures=$((failures + 1)); }

expect usage 2 "" "*" -- validate
exit $((failures > 0))
