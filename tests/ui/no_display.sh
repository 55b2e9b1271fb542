#!/usr/bin/env bash
# Morva started with no display at all must say so in one line on standard
# error and end with a non-zero status, instead of Qt's abort.
set -u
morva=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$morva" >/dev/null 2>"$err" </dev/null
status=$?
lines=$(wc -l <"$err")
if [ "$status" -eq 0 ] || [ "$status" -ge 128 ]; then
  echo "expected a plain non-zero exit, got $status"; cat "$err"; exit 1
fi
if [ "$lines" -ne 1 ] || ! grep -q 'display' "$err"; then
  echo "expected one line about the display on standard error, got:"; cat "$err"; exit 1
fi
echo "exit $status: $(cat "$err")"
