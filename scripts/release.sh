#!/usr/bin/env bash
# The Release build that scripts/run, scripts/package, scripts/server-cluster,
# scripts/generate-pets and the benchmarks share (build/release): each configures it alike, so one
# build serves them all and none of them builds again what another built. Source it after
# scripts/deps.sh.
MOXIE_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MOXIE_RELEASE="$MOXIE_TOP/build/release"

moxie_configure_release() {  # BUILD_DIR
  cmake -S "$MOXIE_TOP" -B "$1" -G Ninja -DCMAKE_CXX_COMPILER="$MOXIE_CXX" \
    -DCMAKE_BUILD_TYPE=Release -DMOXIE_BUILD_TESTS=OFF -DMOXIE_BUILD_BENCH=ON >/dev/null
}

moxie_release_build() {  # [TARGET...]: everything when none is named
  moxie_configure_release "$MOXIE_RELEASE"
  if [ $# -gt 0 ]; then
    cmake --build "$MOXIE_RELEASE" --target "$@"
  else
    cmake --build "$MOXIE_RELEASE"
  fi
}
