#!/usr/bin/env bash
# scripts/run as the README gives it, on a machine without a display: it starts a headless desktop
# of its own and the reference server, and the app's first start shows the library with every
# pet's picture; the server answered before the app called it (no refused connection in the app's
# log); screenshots arrive; Ctrl+C ends everything it started.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/tests/scripts/session.sh"
if (exec 3<>/dev/tcp/127.0.0.1/8788) 2>/dev/null; then
  echo "something listens on 127.0.0.1:8788 already: scripts/run would use it; skipped"
  exit 77
fi
work=$(mktemp -d)
out="$work/run.out"
MOXIE_SESSION=""
fail() {
  echo "FAILED: $*"
  echo "--- scripts/run said:"
  cat "$out"
  exit 1
}
cleanup() {
  [ -n "$MOXIE_SESSION" ] && moxie_session_interrupt 20 >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh application data folder, so that the library opens as on a first start.
moxie_session_start "$out" env -u DISPLAY -u WAYLAND_DISPLAY APPDATA="$work/appdata" \
  "$top/scripts/run"
deadline=$((SECONDS + 300))  # the Release build is made first when it is not there yet
until grep -q "library drawn" "$out"; do
  kill -0 "$MOXIE_SESSION" 2>/dev/null || fail "scripts/run ended early"
  [ "$SECONDS" -lt "$deadline" ] || fail "the library was not drawn"
  sleep 0.2
done
grep -q "Reference server on http://127.0.0.1:8788" "$out" || fail "the reference server did not answer"
if grep -q "连接被拒绝" "$out"; then fail "the app called the server before it listened"; fi
shots=$(sed -n 's/^Screenshots of the headless desktop go to: //p' "$out")
[ -n "$shots" ] || fail "no screenshot folder named"
deadline=$((SECONDS + 20))
until ls "$shots"/shot-*.png >/dev/null 2>&1; do
  [ "$SECONDS" -lt "$deadline" ] || fail "no screenshot was saved"
  sleep 0.5
done
sleep 1  # a whole screenshot, not one being written
shot=$(ls "$shots"/shot-*.png | tail -n1)
if [ -n "${MOXIE_TEST_OUT:-}" ]; then
  mkdir -p "$MOXIE_TEST_OUT"
  cp "$shot" "$MOXIE_TEST_OUT/scripts-run.png"
fi

moxie_session_interrupt 20 >"$work/left" || fail "$(cat "$work/left")"
MOXIE_SESSION=""
if (exec 3<>/dev/tcp/127.0.0.1/8788) 2>/dev/null; then fail "the server still listens after Ctrl+C"; fi
rm -rf "$shots"
echo "scripts/run: library drawn, the server answered first, screenshots saved, Ctrl+C ended" \
  "all $MOXIE_SESSION_ENDED of its processes"
