#!/usr/bin/env bash
# The desktop entry, the AppStream data and the server's unit pass their validators, and the unit
# keeps the service confined (an exposure of 2.0 or lower).
set -euo pipefail
source=$1 built=$2 server=$3
desktop-file-validate "$source/moxie.desktop"
appstreamcli validate --no-net "$built/com.moxie.moxie.metainfo.xml"
# The unit as installed, pointed at this build's server so that its command exists.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/bin/moxie-server|$server|" "$source/moxie-server.service" >"$work/moxie-server.service"
systemd-analyze verify "$work/moxie-server.service"
systemd-analyze security --offline=true --threshold=20 "$work/moxie-server.service" >"$work/exposure" ||
  { grep -E "✗|Overall" "$work/exposure" >&2; echo "the service unit is too exposed" >&2; exit 1; }
echo "desktop entry, AppStream data and service unit are valid"
