#!/usr/bin/env bash
# Runs a command as a terminal runs it, for the tests of the scripts a person starts by hand, and
# presses Ctrl+C on it. Sourced.

# Starts COMMAND... in a session of its own, its output into OUT, with Ctrl+C's default restored:
# a background job of a script starts with SIGINT ignored, which no shell it runs can undo. Sets
# MOXIE_SESSION, the command's process id, which is its session's and its process group's too.
moxie_session_start() {  # OUT COMMAND...
  local out=$1
  shift
  /usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' "$@" >"$out" 2>&1 &
  MOXIE_SESSION=$!
}

# Ctrl+C to the command's process group, as a terminal sends it; then waits up to LIMIT seconds
# for every process of its session to end. What is left then is killed, named on stdout, and the
# call fails.
moxie_session_interrupt() {  # LIMIT
  local limit=$1 members member left=() deadline
  members=$(pgrep -s "$MOXIE_SESSION" || true)
  kill -INT -- "-$MOXIE_SESSION" 2>/dev/null || true
  deadline=$((SECONDS + limit))
  for member in $members; do
    while kill -0 "$member" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
    if kill -0 "$member" 2>/dev/null; then
      left+=("$member ($(ps -o args= -p "$member" | cut -c1-80))")
      kill -KILL "$member" 2>/dev/null || true
    fi
  done
  wait "$MOXIE_SESSION" 2>/dev/null || true
  MOXIE_SESSION_ENDED=$(echo $members | wc -w)
  [ "${#left[@]}" -eq 0 ] && return 0
  printf 'outlived Ctrl+C: %s\n' "${left[@]}"
  return 1
}
