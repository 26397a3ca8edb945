#!/usr/bin/env bash
# scripts/generate-pets makes again what is committed: the built-in pets, the pictures, the
# previews in docs/pets and the catalog characters, file for file, and the pets it makes read as
# the app reads them. It writes into a folder of its own, so that the tests reading the committed
# pets meanwhile are not disturbed. (Bytes are not compared: on a loaded machine a clip or a voice
# line now and then comes out slightly different.)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$top/scripts/generate-pets" "$work" >"$work/generate.out" 2>&1 ||
  { cat "$work/generate.out"; echo "FAILED: scripts/generate-pets"; exit 1; }
problems=()
while IFS= read -r -d '' file; do
  relative=${file#"$work/"}
  [ -f "$top/$relative" ] || problems+=("$relative is made but not committed")
done < <(find "$work/data" "$work/docs" -type f -print0)
# What the generator owns whole: nothing committed there that it no longer makes.
for owned in docs/pets data/app/assets/pets data/server/catalog/bunny data/server/catalog/panda; do
  while IFS= read -r -d '' file; do
    relative=${file#"$top/"}
    [ -e "$work/$relative" ] || problems+=("$relative is committed but no longer made")
  done < <(find "$top/$owned" -type f -print0)
done
for pet in "$work"/data/app/assets/pets/* "$work"/data/server/catalog/{bunny,panda}; do
  "$top/build/release/bin/moxiectl" validate "$pet" >"$work/validate.out" 2>&1 ||
    problems+=("$(basename "$pet") does not validate: $(tail -n 3 "$work/validate.out")")
done
made=$(find "$work/data" "$work/docs" -type f | wc -l)
if [ "${#problems[@]}" -gt 0 ]; then
  printf 'FAILED: %d problems with the %d files made:\n' "${#problems[@]}" "$made"
  printf '  %s\n' "${problems[@]:0:20}"
  exit 1
fi
echo "scripts/generate-pets made the $made files committed, and its pets validate"
