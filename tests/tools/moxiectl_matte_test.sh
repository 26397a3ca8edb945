#!/usr/bin/env bash
# moxiectl matte build, info and frame on a small green-screen clip, as pet makers use them.
set -u
moxiectl=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

ffmpeg -nostdin -loglevel error -f lavfi \
  -i "color=c=0x00FF00:s=96x64:d=1:r=24,drawbox=x=30:y=10:w=40:h=30:color=0xC04020@1:t=fill" \
  -c:v libx264 -pix_fmt yuv420p "$work/clip.mp4" || { echo "cannot make the clip"; exit 1; }

out=$("$moxiectl" matte build "$work/clip.mp4" "$work/clip.moxmat" --edge 64 2>&1)
[ $? -eq 0 ] || fail "build: $out"
[[ "$out" == "built 24 frames at 64 x 64, "*" bytes, in "*" s" ]] || fail "build summary: $out"

info=$("$moxiectl" matte info "$work/clip.moxmat")
[ $? -eq 0 ] || fail "info status"
grep -q '"frameCount": 24' <<<"$info" || fail "info frameCount"
grep -q '"jsonTrailer": "{\\"pipeline\\":\\"moxie-green-matte-3\\",\\"frames\\":24}"' <<<"$info" ||
  fail "info trailer: $(grep jsonTrailer <<<"$info")"
[ "$(grep -c '"compressedSize"' <<<"$info")" = 24 ] || fail "info frames"
# The box of the drawn block, scaled from 96 x 64 to 64 x 64 (x by 2/3): about x 20, y 10.
grep -q '"x": 2[01],' <<<"$info" || fail "info box x: $(grep '"x"' <<<"$info" | head -1)"

"$moxiectl" matte frame "$work/clip.moxmat" 3 "$work/f.png" >/dev/null || fail "frame png"
[ "$(identify -format '%w x %h %[channels]' "$work/f.png" 2>/dev/null)" = "64 x 64 srgba" ] ||
  fail "png: $(identify "$work/f.png" 2>&1)"
"$moxiectl" matte frame "$work/clip.moxmat" 3 --raw "$work/f.rgba" >/dev/null || fail "frame raw"
[ "$(stat -c %s "$work/f.rgba")" = $((64 * 64 * 4)) ] || fail "raw size"
# Top-left pixel is keyed away: four zero bytes.
[ "$(head -c 4 "$work/f.rgba" | od -An -tu1 | tr -s ' ')" = " 0 0 0 0" ] || fail "raw corner"

for edge in 4097 -2; do
  err=$("$moxiectl" matte build "$work/clip.mp4" "$work/x.moxmat" --edge "$edge" 2>&1 >/dev/null)
  [ $? -eq 1 ] || fail "edge $edge status"
  [ "$err" = "-2 targetEdge out of range [0, 4096]" ] || fail "edge $edge: $err"
done
err=$("$moxiectl" matte build "$work/none.mp4" "$work/x.moxmat" 2>&1 >/dev/null)
[ "$err" = "-1 cannot open source video" ] || fail "missing source: $err"
# A playlist disguised as a clip is refused, and nothing is written.
printf '#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n%s\n#EXT-X-ENDLIST\n' "$work/clip.mp4" \
  >"$work/playlist.mp4"
err=$("$moxiectl" matte build "$work/playlist.mp4" "$work/p.moxmat" 2>&1 >/dev/null)
[ $? -eq 1 ] && [ "$err" = "-1 cannot open source video" ] || fail "playlist: $err"
[ ! -e "$work/p.moxmat" ] || fail "playlist: a destination was written"
echo "garbage" >"$work/bad.moxmat"
err=$("$moxiectl" matte info "$work/bad.moxmat" 2>&1 >/dev/null)
[ $? -eq 1 ] && [ "$err" = "cannot read moxmat: $work/bad.moxmat" ] || fail "bad file: $err"
err=$("$moxiectl" matte frame "$work/clip.moxmat" 24 "$work/g.png" 2>&1 >/dev/null)
[ $? -eq 1 ] || fail "frame past the end: $err"

[ "$failures" -eq 0 ] && echo "moxiectl matte: all checks passed"
exit $((failures > 0))
