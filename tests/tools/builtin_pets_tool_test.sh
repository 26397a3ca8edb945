#!/usr/bin/env bash
# Every built-in pet validates as complete with moxiectl, and every clip keys into a matte file.
set -u
moxiectl=$1 pets=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
count=0
for pet in "$pets"/*/; do
  report=$("$moxiectl" validate "$pet") || { echo "FAIL validate $pet"; failures=$((failures + 1)); continue; }
  grep -qx 'complete: yes' <<<"$report" || { echo "FAIL incomplete $pet"; echo "$report"; failures=$((failures + 1)); }
  grep -q '^voice .*: 0 lines$' <<<"$report" && { echo "FAIL silent voice in $pet"; failures=$((failures + 1)); }
  for clip in "$pet"*.mp4; do
    if ! out=$("$moxiectl" matte build "$clip" "$work/clip.moxmat" --edge 180 2>&1); then
      echo "FAIL matte $clip: $out"
      failures=$((failures + 1))
    fi
    count=$((count + 1))
  done
done
[ "$count" -ge 24 ] || { echo "FAIL only $count clips"; failures=$((failures + 1)); }
echo "built-in pets: $count clips checked, $failures failures"
exit $((failures > 0))
