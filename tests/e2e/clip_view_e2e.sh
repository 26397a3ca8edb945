#!/usr/bin/env bash
# A built-in pet's clip, keyed by `moxiectl matte build`, opened and played through the clip
# plugin's channel in a transparent window; the harness checks the screen itself.
set -euo pipefail
moxiectl=$1 harness=$2 pets=$3 out=$4
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
"$moxiectl" matte build "$pets/builtin-shiba/stand.mp4" "$work/stand.moxmat" --edge 240
"$harness" "$work/stand.moxmat" "$out"
