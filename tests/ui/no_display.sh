#!/usr/bin/env bash
# Morva started with no display at all, or with one that names no running
# server, must say so in one line on standard error and end with a plain
# non-zero status, instead of Qt's lines and abort.
set -u
morva=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT

# A display number no X server of this machine listens on.
n=7301
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done

failed=0
check() {
  local what=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" "$morva" >/dev/null 2>"$err" </dev/null
  local status=$?
  local lines
  lines=$(wc -l <"$err")
  if [ "$status" -eq 0 ] || [ "$status" -ge 128 ]; then
    echo "$what: expected a plain non-zero exit, got $status"; cat "$err"; failed=1; return
  fi
  if [ "$lines" -ne 1 ] || ! grep -q 'display' "$err"; then
    echo "$what: expected one line about the display on standard error, got:"; cat "$err"; failed=1; return
  fi
  echo "$what: exit $status: $(cat "$err")"
}

check "no display"
check "a display without a server" DISPLAY=":$n"
check "the X platform asked for, no display" QT_QPA_PLATFORM=xcb
exit "$failed"
