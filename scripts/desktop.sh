#!/usr/bin/env bash
# A headless desktop for running and testing the app: Xvfb, openbox, picom, a tray, a PulseAudio
# null sink, and a session bus with the accessibility bus, so that windows can be driven through
# AT-SPI as a screen reader would. Source this file, then call moxie_desktop_start WORKDIR
# DESKTOP_WAIT_BINARY [WIDTHxHEIGHT] and, when done, moxie_desktop_stop. Exports DISPLAY, XDG_RUNTIME_DIR,
# PULSE_SERVER and DBUS_SESSION_BUS_ADDRESS.

MOXIE_DESKTOP_PIDS=()

moxie_desktop_start() {
  local work=$1 waiter=$2 screen=${3:-1920x1080}
  mkdir -p "$work"
  export XDG_RUNTIME_DIR
  XDG_RUNTIME_DIR=$(mktemp -d "$work/runtime.XXXXXX")
  chmod 700 "$XDG_RUNTIME_DIR"

  local fdfile="$work/display.$$"
  rm -f "$fdfile"
  Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$fdfile" >"$work/xvfb.log" 2>&1 &
  MOXIE_DESKTOP_PIDS+=($!)
  local i
  for i in $(seq 1 100); do
    [ -s "$fdfile" ] && break
    sleep 0.05
  done
  if [ ! -s "$fdfile" ]; then
    echo "desktop: Xvfb did not start (see $work/xvfb.log)" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$fdfile")"

  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  MOXIE_DESKTOP_PIDS+=($!)
  picom --backend xrender --config /dev/null >"$work/picom.log" 2>&1 &
  MOXIE_DESKTOP_PIDS+=($!)
  trayer --edge bottom --align right --widthtype request --height 28 \
    --SetDockType true --SetPartialStrut true >"$work/trayer.log" 2>&1 &
  MOXIE_DESKTOP_PIDS+=($!)
  pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    -L "module-null-sink sink_name=nullsink" -L module-native-protocol-unix \
    >"$work/pulseaudio.log" 2>&1 &
  MOXIE_DESKTOP_PIDS+=($!)
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"

  # The session bus and, on it, the accessibility bus that AT-SPI clients and Qt's bridge meet on.
  local bus
  bus=$(dbus-launch --sh-syntax 2>"$work/dbus.log") || { echo "desktop: no session bus" >&2; return 1; }
  eval "$bus"
  export DBUS_SESSION_BUS_ADDRESS
  MOXIE_DESKTOP_PIDS+=("$DBUS_SESSION_BUS_PID")
  local launcher
  launcher=$(dpkg -L at-spi2-core 2>/dev/null | grep -m1 '/at-spi-bus-launcher$' || true)
  if [ -n "$launcher" ]; then
    "$launcher" --launch-immediately >"$work/atspi.log" 2>&1 &
    MOXIE_DESKTOP_PIDS+=($!)
  else
    echo "desktop: at-spi2-core is missing; no accessibility bus" >&2
  fi

  "$waiter" 20 _NET_WM_CM_S0 _NET_SYSTEM_TRAY_S0 || return 1
  for i in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl info >/dev/null 2>&1 || echo "desktop: no sound server (see $work/pulseaudio.log)" >&2
  return 0
}

moxie_desktop_stop() {
  local pid
  for pid in "${MOXIE_DESKTOP_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${MOXIE_DESKTOP_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  MOXIE_DESKTOP_PIDS=()
  [ -n "${XDG_RUNTIME_DIR:-}" ] && rm -rf "$XDG_RUNTIME_DIR"
  return 0
}
