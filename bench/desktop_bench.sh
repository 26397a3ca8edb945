# Sourced by the benchmarks that run the app on a desktop (with $top set to the project): the
# project's packages, a Release build of what they run (build/release unless told), and the tests'
# headless desktop when there is no display.
source "$top/scripts/deps.sh"
source "$top/scripts/release.sh"
source "$top/scripts/desktop.sh"

moxie_bench_build() {  # BUILD_DIR TARGET...: quiet, unless the build fails
  local build=$1 log status=0
  shift
  moxie_install_packages
  log=$(mktemp)
  { moxie_configure_release "$build" && cmake --build "$build" --target "$@"; } >"$log" 2>&1 ||
    status=$?
  [ "$status" -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  return "$status"
}

moxie_bench_desktop() {  # WORK_DIR BUILD_DIR: sets started_desktop when it starts one
  if [ -z "${DISPLAY:-}" ]; then
    moxie_desktop_start "$1/desktop" "$2/bin/desktop_wait"
    started_desktop=1
  fi
}
