#!/usr/bin/env bash
# Installs every Debian package the build, the app and the tests need. Idempotent and quiet when
# everything is already there. Sourced by scripts/run and scripts/test.
set -euo pipefail

# Debian 12's g++ 12.2 miscompiles temporaries in co_await operands, so everything is built with
# its clang 16 (with libstdc++); libclang-rt-16-dev brings the sanitizer and libFuzzer runtimes.
MOXIE_CXX=clang++-16
MOXIE_BUILD_PACKAGES=(
  cmake ninja-build g++ clang-16 libclang-rt-16-dev pkg-config clang-format
  qt6-base-dev qcoro-qt6-dev qt6-translations-l10n libpulse-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  liblz4-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libsqlite3-dev libpq-dev
  libopencv-core-dev libopencv-imgproc-dev
  libxcb1-dev libxcb-shape0-dev libxcb-xfixes0-dev libx11-dev
  libgl-dev
)
MOXIE_DESKTOP_PACKAGES=(
  xvfb openbox picom trayer pulseaudio pulseaudio-utils xdotool imagemagick x11-utils
  fonts-wqy-microhei ffmpeg curl jq bc
  dbus-x11 at-spi2-core python3-pyatspi
  desktop-file-utils appstream dpkg-dev file systemd
)

# The server's PostgreSQL leg and its cluster behind a load balancer; without them those tests
# are skipped, and say so.
MOXIE_CLUSTER_PACKAGES=(postgresql haproxy)

moxie_missing_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  echo "${missing[@]:-}"
}

moxie_install_packages() {
  local missing
  missing=$(moxie_missing_packages "${MOXIE_BUILD_PACKAGES[@]}" "${MOXIE_DESKTOP_PACKAGES[@]}")
  [ -z "$missing" ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: $missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  # shellcheck disable=SC2086
  $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

# True when PostgreSQL and haproxy are there or could be installed.
moxie_install_cluster_packages() {
  local missing
  missing=$(moxie_missing_packages "${MOXIE_CLUSTER_PACKAGES[@]}")
  [ -z "$missing" ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: $missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null || true
  # shellcheck disable=SC2086
  $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  moxie_install_packages
fi
